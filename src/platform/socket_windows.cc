// TCP_INFO_v0 and SIO_TCP_INFO are declared for Windows 10 version 1703
// (NTDDI_WIN10_RS2) and later; the program still runs on older Windows,
// where the call fails.
#define NTDDI_VERSION 0x0A000003

#include "platform/socket_platform.h"

// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <climits>
#include <optional>

#include "platform/os_error.h"
#include "platform/tcp_info.h"

// TCP_MAXRT (seconds, Windows Vista and later) and TCP_MAXRTMS
// (milliseconds, Windows 10 version 1709 and later) bound retransmission;
// mingw's headers lack their numbers (those of Windows' ws2ipdef.h).
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_MAXRTMS
#define TCP_MAXRTMS 14
#endif

namespace kr250::platform {
namespace {

// Keepalive probing: first probe after 30 s of silence, then every 10 s
// (Windows gives up after 10 unanswered probes).
constexpr unsigned long keepalive_idle_ms = 30'000;
constexpr unsigned long keepalive_interval_ms = 10'000;

}  // namespace

void ensure_sockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

int last_socket_error() { return WSAGetLastError(); }
bool connect_in_progress(int error) { return error == WSAEWOULDBLOCK; }
int timed_out_code() { return WSAETIMEDOUT; }

Socket::Native open_socket(int family) {
  const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? Socket::invalid : static_cast<Socket::Native>(s);
}
void close_socket(Socket::Native socket) { closesocket(static_cast<SOCKET>(socket)); }
void shut_down_socket(Socket::Native socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

bool set_blocking(Socket::Native socket, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &nonblocking) == 0;
}

// select rather than WSAPoll: before Windows 10 version 2004, WSAPoll never
// reports a connect that failed, so a refused connect would wait out the
// whole connect timeout. A failed connect shows in the exception set.
WaitOutcome wait_once(Socket::Native socket, bool read, bool write, std::chrono::milliseconds wait) {
  const auto handle = static_cast<SOCKET>(socket);
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(handle, &readable);
  FD_SET(handle, &writable);
  FD_SET(handle, &failed);
  const auto ms = wait.count();
  timeval timeout{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  const int ready = select(0, read ? &readable : nullptr, write ? &writable : nullptr, &failed, &timeout);
  if (ready > 0) return WaitOutcome::ready;
  if (ready == 0 || WSAGetLastError() == WSAEINTR) return WaitOutcome::timed_out;
  return WaitOutcome::failed;
}

std::chrono::milliseconds longest_wait() { return std::chrono::milliseconds(INT_MAX); }

void tune_connection(Socket::Native socket, std::chrono::milliseconds unacknowledged) {
  const auto s = static_cast<SOCKET>(socket);
  tcp_keepalive settings{1, keepalive_idle_ms, keepalive_interval_ms};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr);
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Data the device does not acknowledge ends the connection after this
  // time: TCP_MAXRTMS where Windows has it, else TCP_MAXRT in whole seconds
  // (Windows Vista and later). Where neither is offered, the steps' own
  // budgets are the bound.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(unacknowledged).count();
  const DWORD bound_ms = ms > LONG_MAX ? LONG_MAX : static_cast<DWORD>(ms);
  if (setsockopt(s, IPPROTO_TCP, TCP_MAXRTMS, reinterpret_cast<const char*>(&bound_ms), sizeof bound_ms) != 0) {
    const DWORD bound_s = bound_ms / 1000 > 0 ? bound_ms / 1000 : 1;
    setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&bound_s), sizeof bound_s);
  }
}

std::int64_t receive(Socket::Native socket, void* buffer, std::size_t length, int flags) {
  const int want = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  const int got = ::recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), want, flags);
  if (got != SOCKET_ERROR) return got;
  return negated_errno(WSAGetLastError());
}

namespace {

// TCP_INFO_v0 of the connection; none where Windows does not answer
// SIO_TCP_INFO (before Windows 10 version 1703; wine 8.0 says
// WSAEOPNOTSUPP).
std::optional<TcpInfoFigures> tcp_info(Socket::Native socket) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
               nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  return TcpInfoFigures{info.RttUs, info.MinRttUs, info.BytesInFlight, info.SndWnd};
}

}  // namespace

bool nothing_in_flight(Socket::Native socket) {
  const auto info = tcp_info(socket);
  return info && all_acknowledged(*info);
}

std::int64_t send(Socket::Native socket, const void* buffer, std::size_t length, int flags) {
  const int want = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  const int sent = ::send(static_cast<SOCKET>(socket), static_cast<const char*>(buffer), want, flags);
  if (sent != SOCKET_ERROR) return sent;
  return negated_errno(WSAGetLastError());
}

std::optional<std::chrono::microseconds> round_trip_estimate(Socket::Native socket) {
  const auto info = tcp_info(socket);
  if (!info) return std::nullopt;
  return least_round_trip(info->min_rtt_us, info->rtt_us);
}

// Windows' resolver fails with a Winsock error number (WSAHOST_NOT_FOUND...).
// Windows names a link-local address's interface by its number, as ipconfig
// shows it ("fe80::1%12").
std::optional<std::uint32_t> scope_index(const std::string& scope) {
  if (scope.empty() || scope.size() > 9 || scope.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long index = std::stoul(scope);
  if (index == 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

IoError resolver_error(int rc, int /*system_error*/) { return io_error_from_os(rc); }

}  // namespace kr250::platform
