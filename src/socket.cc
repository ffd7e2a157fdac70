#include "socket.h"

#include <cstring>
#include <string>
#include <vector>

#include "connect_target.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kr250 {
namespace {

using Clock = std::chrono::steady_clock;

// Keepalive probing: first probe after 30 s of silence, then every 10 s,
// given up after 6 unanswered probes.
constexpr int keepalive_idle_seconds = 30;
constexpr int keepalive_interval_seconds = 10;
constexpr int keepalive_probes = 6;

#ifdef _WIN32
int last_socket_error() { return WSAGetLastError(); }
constexpr int in_progress = WSAEWOULDBLOCK;
constexpr int interrupted = WSAEINTR;
constexpr int timed_out_code = WSAETIMEDOUT;
void close_native(Socket::Native s) { closesocket(static_cast<SOCKET>(s)); }

void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

bool set_blocking(Socket::Native s, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &nonblocking) == 0;
}

// select rather than WSAPoll: before Windows 10 version 2004, WSAPoll never
// reports a connect that failed, so a refused connect would wait out the
// whole connect timeout. A failed connect shows in the exception set.
int poll_one(Socket::Native s, short events, int timeout_ms, short& revents) {
  const auto handle = static_cast<SOCKET>(s);
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(handle, &readable);
  FD_SET(handle, &writable);
  FD_SET(handle, &failed);
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int rc = select(0, (events & POLLIN) ? &readable : nullptr,
                        (events & POLLOUT) ? &writable : nullptr, &failed, &timeout);
  revents = 0;
  if (rc > 0) {
    if ((events & POLLIN) && FD_ISSET(handle, &readable)) revents |= POLLIN;
    if ((events & POLLOUT) && FD_ISSET(handle, &writable)) revents |= POLLOUT;
    if (FD_ISSET(handle, &failed)) revents |= POLLERR;
  }
  return rc == SOCKET_ERROR ? -1 : rc;
}

Socket::Native open_socket(int family) {
  const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? Socket::invalid : static_cast<Socket::Native>(s);
}

void enable_keepalive(Socket::Native s) {
  tcp_keepalive settings{1, keepalive_idle_seconds * 1000u, keepalive_interval_seconds * 1000u};
  DWORD returned = 0;
  WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
           &returned, nullptr, nullptr);
}
#else
int last_socket_error() { return errno; }
constexpr int in_progress = EINPROGRESS;
constexpr int interrupted = EINTR;
constexpr int timed_out_code = ETIMEDOUT;
void close_native(Socket::Native s) { ::close(s); }
void ensure_winsock() {}

bool set_blocking(Socket::Native s, bool blocking) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

int poll_one(Socket::Native s, short events, int timeout_ms, short& revents) {
  pollfd fd{s, events, 0};
  const int rc = ::poll(&fd, 1, timeout_ms);
  revents = fd.revents;
  return rc;
}

Socket::Native open_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

void enable_keepalive(Socket::Native s) {
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds, sizeof keepalive_idle_seconds);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_seconds,
             sizeof keepalive_interval_seconds);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
}
#endif

struct Candidate {
  sockaddr_storage address{};
  socklen_t length = 0;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 86'400'000 ? 86'400'000 : static_cast<int>(left.count());
}

std::expected<std::vector<Candidate>, IoError> candidates_for(const ConnectTarget& target) {
  std::vector<Candidate> out;
  if (target.form != ConnectTarget::Form::host_name) {
    Candidate c;
    if (target.form == ConnectTarget::Form::ipv4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&c.address);
      a->sin_family = AF_INET;
      a->sin_port = htons(target.port);
      inet_pton(AF_INET, target.host.c_str(), &a->sin_addr);
      c.length = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&c.address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(target.port);
      inet_pton(AF_INET6, target.host.c_str(), &a->sin6_addr);
      c.length = sizeof(sockaddr_in6);
    }
    out.push_back(c);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(target.host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
#ifdef _WIN32
    // Windows' resolver fails with a Winsock error number (WSAHOST_NOT_FOUND...).
    return std::unexpected(io_error_from_os(rc));
#else
    if (rc == EAI_SYSTEM) return std::unexpected(last_os_error());
    return std::unexpected(IoError{IoError::Wrapped{
        ErrorKind::uncategorized,
        std::string("failed to look up address information: ") + gai_strerror(rc)}});
#endif
  }
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Candidate c;
    std::memcpy(&c.address, ai->ai_addr, ai->ai_addrlen);
    c.length = static_cast<socklen_t>(ai->ai_addrlen);
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&c.address)->sin_port = htons(target.port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&c.address)->sin6_port = htons(target.port);
    }
    out.push_back(c);
  }
  freeaddrinfo(found);
  return out;
}

// One bounded connect attempt: a non-blocking connect, a wait for its end,
// and the socket back in blocking mode.
std::expected<Socket, IoError> connect_one(const Candidate& candidate, std::chrono::seconds timeout) {
  Socket socket(open_socket(candidate.address.ss_family));
  if (socket.native() == Socket::invalid) return std::unexpected(last_os_error());
  if (!set_blocking(socket.native(), false)) return std::unexpected(last_os_error());
  const auto* address = reinterpret_cast<const sockaddr*>(&candidate.address);
  if (::connect(socket.native(), address, candidate.length) != 0) {
    const int error = last_socket_error();
    if (error != in_progress) return std::unexpected(io_error_from_os(error));
    const auto deadline = Clock::now() + timeout;
    while (true) {
      short revents = 0;
      const int ready = poll_one(socket.native(), POLLOUT, remaining_ms(deadline), revents);
      if (ready > 0) break;
      if (ready == 0) return std::unexpected(io_error_from_os(timed_out_code));
      if (last_socket_error() != interrupted) return std::unexpected(io_error_from_os(last_socket_error()));
    }
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (getsockopt(socket.native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                   &length) != 0) {
      return std::unexpected(io_error_from_os(last_socket_error()));
    }
    if (so_error != 0) return std::unexpected(io_error_from_os(so_error));
  }
  if (!set_blocking(socket.native(), true)) return std::unexpected(last_os_error());
  enable_keepalive(socket.native());
  return socket;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (handle_ != invalid) close_native(handle_);
    handle_ = other.handle_;
    other.handle_ = invalid;
  }
  return *this;
}

Socket::~Socket() {
  if (handle_ != invalid) close_native(handle_);
}

std::expected<Socket, IoError> connect_to(std::string_view target_text, std::chrono::seconds timeout) {
  ensure_winsock();
  auto target = parse_connect_target(target_text);
  if (!target) return std::unexpected(std::move(target.error()));
  auto candidates = candidates_for(*target);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (candidates->empty()) {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "could not resolve to any addresses"));
  }
  // The error of the last attempt is the one reported.
  for (std::size_t i = 0;; ++i) {
    auto attempt = connect_one((*candidates)[i], timeout);
    if (attempt || i + 1 == candidates->size()) return attempt;
  }
}

void shut_down(Socket::Native socket) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
  ::shutdown(socket, SHUT_RDWR);
#endif
}

std::expected<void, IoError> wait_socket(Socket::Native socket, bool read, bool write,
                                         Clock::time_point deadline) {
  short events = 0;
  if (read) events |= POLLIN;
  if (write) events |= POLLOUT;
  while (true) {
    short revents = 0;
    const int ready = poll_one(socket, events, remaining_ms(deadline), revents);
    if (ready > 0) return {};
    if (ready == 0) return std::unexpected(io_error_from_os(timed_out_code));
    if (last_socket_error() != interrupted) return std::unexpected(io_error_from_os(last_socket_error()));
  }
}

}  // namespace kr250
