#include <fcntl.h>
#include <net/if.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

#include "platform/os_error.h"
#include "platform/socket_platform.h"
#include "platform/tcp_info.h"

namespace kr250::platform {
namespace {

// Keepalive probing: first probe after 30 s of silence, then every 10 s,
// given up after 6 unanswered probes.
constexpr int keepalive_idle_seconds = 30;
constexpr int keepalive_interval_seconds = 10;
constexpr int keepalive_probes = 6;

// A socket's file descriptor.
int fd_of(Socket::Native socket) { return static_cast<int>(socket); }

}  // namespace

void ensure_sockets() {}
int last_socket_error() { return errno; }
bool connect_in_progress(int error) { return error == EINPROGRESS; }
int timed_out_code() { return ETIMEDOUT; }

Socket::Native open_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }
void close_socket(Socket::Native socket) { ::close(fd_of(socket)); }
void shut_down_socket(Socket::Native socket) { ::shutdown(fd_of(socket), SHUT_RDWR); }

bool set_blocking(Socket::Native socket, bool blocking) {
  const int flags = fcntl(fd_of(socket), F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd_of(socket), F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

WaitOutcome wait_once(Socket::Native socket, bool read, bool write, std::chrono::milliseconds wait) {
  if (read) {
    // What arrives while we wait is acknowledged at once, not after the
    // delayed-acknowledgement timer: the device's SSH server holds its next
    // small packet (an answer's second half, a channel's confirmation after
    // a notice) until the previous one is acknowledged, and Linux leaves
    // this mode again by itself, so it is asked for before every wait.
    const int on = 1;
    setsockopt(fd_of(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  pollfd fd{fd_of(socket), static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
  if (ready > 0) return WaitOutcome::ready;
  if (ready == 0 || errno == EINTR) return WaitOutcome::timed_out;
  return WaitOutcome::failed;
}

std::chrono::milliseconds longest_wait() { return std::chrono::milliseconds(INT_MAX); }

void tune_connection(Socket::Native socket, std::chrono::milliseconds unacknowledged) {
  const int on = 1;
  setsockopt(fd_of(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd_of(socket), IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds, sizeof keepalive_idle_seconds);
  setsockopt(fd_of(socket), IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds,
             sizeof keepalive_interval_seconds);
  setsockopt(fd_of(socket), IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
  setsockopt(fd_of(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Data the device does not acknowledge ends the connection after this
  // time, not after TCP's retransmissions give up (about 15 minutes).
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(unacknowledged).count();
  const unsigned user_timeout = ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms);
  setsockopt(fd_of(socket), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

bool nothing_in_flight(Socket::Native socket) {
  int queued = 0;
  return ioctl(fd_of(socket), SIOCOUTQ, &queued) == 0 && queued == 0;
}

std::int64_t receive(Socket::Native socket, void* buffer, std::size_t length, int flags) {
  const ssize_t got = ::recv(fd_of(socket), buffer, length, flags);
  if (got >= 0) return got;
  return negated_errno(errno);
}

std::int64_t send(Socket::Native socket, const void* buffer, std::size_t length, int flags) {
  const ssize_t sent = ::send(fd_of(socket), buffer, length, flags);
  if (sent >= 0) return sent;
  return negated_errno(errno);
}

std::optional<std::chrono::microseconds> round_trip_estimate(Socket::Native socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd_of(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // Kernels before 4.10 tell only the smoothed round trip.
  const bool has_least = length >= offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt;
  return least_round_trip(has_least ? info.tcpi_min_rtt : 0, info.tcpi_rtt);
}

// An interface's name first, then its number, as the system resolver reads
// a scope.
std::optional<std::uint32_t> scope_index(const std::string& scope) {
  if (const unsigned index = if_nametoindex(scope.c_str()); index != 0) return index;
  if (scope.empty() || scope.size() > 9 || scope.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long index = std::stoul(scope);
  if (index == 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

IoError resolver_error(int rc, int system_error) {
  if (rc == EAI_SYSTEM) return io_error_from_os(system_error);
  return IoError{IoError::Wrapped{ErrorKind::uncategorized,
                                  std::string("failed to look up address information: ") + gai_strerror(rc)}};
}

}  // namespace kr250::platform
