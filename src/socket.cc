/*
 * Opens TCP connections with a time limit and keeps track of every open socket, so that a failure
 * path can shut them all down. connect_to parses the target, turns it into one or more addresses
 * and tries them in order until one connects. Socket owns its handle: constructing it adds the
 * handle to a shared list, and closing it takes the handle off again. That list has no lock, so
 * sockets must be created, closed and shut down on one thread.
 */
#include "socket.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "connect_target.h"
#include "socket_platform.h"

namespace kr250 {
namespace {

// The storage is large enough for either address family; `length` is the size actually used, which
// connect needs.
struct Candidate {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The handles of every open Socket, for the failure path. One thread.
std::vector<Socket::Native>& open_sockets() {
  static std::vector<Socket::Native> sockets;
  return sockets;
}

// Takes the handle off the list before closing it. The system may give the same number to a new
// socket, and a stale entry would then let shut_down_every_socket hit the wrong one.
void close_owned(Socket::Native handle) {
  auto& sockets = open_sockets();
  sockets.erase(std::remove(sockets.begin(), sockets.end(), handle), sockets.end());
  platform::close_socket(handle);
}

std::expected<std::vector<Candidate>, IoError> candidates_for(const ConnectTarget& target) {
  std::vector<Candidate> out;
  // A numeric address is filled in directly and never goes to the resolver.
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
  // Without a socket type, getaddrinfo may return the same address once for each type, and each
  // copy would cost another connect attempt.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(target.host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return std::unexpected(platform::resolver_error(rc));
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Candidate c;
    // Copies the address, because the resolver's list is freed before the candidates are used. The
    // port is written afterwards, since the lookup was made without a service.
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
std::expected<Socket, IoError> connect_one(const Candidate& candidate, std::chrono::seconds timeout,
                                           std::chrono::seconds unacknowledged_timeout) {
  // From here the Socket owns the handle, so every early return below closes it.
  Socket socket(platform::open_socket(candidate.address.ss_family));
  if (socket.native() == Socket::invalid) return std::unexpected(last_os_error());
  if (!platform::set_blocking(socket.native(), false)) return std::unexpected(last_os_error());
  const auto* address = reinterpret_cast<const sockaddr*>(&candidate.address);
  // A non-blocking connect can also succeed at once; then there is nothing to wait for.
  if (::connect(socket.native(), address, candidate.length) != 0) {
    const int error = platform::last_socket_error();
    if (!platform::connect_in_progress(error)) return std::unexpected(io_error_from_os(error));
    auto connected = wait_socket(socket.native(), false, true, Deadline::after(timeout));
    if (!connected) return std::unexpected(std::move(connected.error()));
    // Becoming writable only says that the attempt has ended, not that it worked. A refused
    // connection shows up here, as a non-zero SO_ERROR.
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (getsockopt(socket.native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                   &length) != 0) {
      return std::unexpected(io_error_from_os(platform::last_socket_error()));
    }
    if (so_error != 0) return std::unexpected(io_error_from_os(so_error));
  }
  if (!platform::set_blocking(socket.native(), true)) return std::unexpected(last_os_error());
  platform::tune_connection(socket.native(), unacknowledged_timeout);
  return socket;
}

}  // namespace

Socket::Socket(Native handle) : handle_(handle) {
  if (handle_ != invalid) open_sockets().push_back(handle_);
}

// The list holds handles, not Socket objects, so a move leaves it unchanged. The source is set to
// invalid so that only one of the two closes the handle.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (handle_ != invalid) close_owned(handle_);
    handle_ = other.handle_;
    other.handle_ = invalid;
  }
  return *this;
}

Socket::~Socket() {
  if (handle_ != invalid) close_owned(handle_);
}

std::expected<Socket, IoError> connect_to(std::string_view target_text, std::chrono::seconds connect_timeout,
                                          std::chrono::seconds unacknowledged_timeout) {
  // Must come before the resolver and socket calls, which on Windows fail until Winsock has been
  // started.
  platform::ensure_sockets();
  auto target = parse_connect_target(target_text);
  if (!target) return std::unexpected(std::move(target.error()));
  auto candidates = candidates_for(*target);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (candidates->empty()) {
    return std::unexpected(fixed_io_error(ErrorKind::invalid_input, "could not resolve to any addresses"));
  }
  // The error of the last attempt is the one reported.
  for (std::size_t i = 0;; ++i) {
    auto attempt = connect_one((*candidates)[i], connect_timeout, unacknowledged_timeout);
    if (attempt || i + 1 == candidates->size()) return attempt;
  }
}

void shut_down(Socket::Native socket) { platform::shut_down_socket(socket); }

// Only shuts the connections down. The handles stay on the list, and their Socket objects still
// close them.
void shut_down_every_socket() {
  for (const Socket::Native socket : open_sockets()) platform::shut_down_socket(socket);
}

std::int64_t receive_for_libssh2(Socket::Native socket, void* buffer, std::size_t length, int flags) {
  return platform::receive(socket, buffer, length, flags);
}

// Gives a time-out found by our own deadline the same form as one reported by the system.
IoError timed_out_error() { return io_error_from_os(platform::timed_out_code()); }

std::expected<void, IoError> wait_socket(Socket::Native socket, bool read, bool write,
                                         const Deadline& deadline) {
  const auto outcome = wait_until(
      deadline,
      [&](std::chrono::milliseconds wait) { return platform::wait_once(socket, read, write, wait); },
      platform::longest_wait());
  if (outcome == WaitOutcome::ready) return {};
  if (outcome == WaitOutcome::timed_out) return std::unexpected(timed_out_error());
  // Reads the system's last error, so no call that could change it belongs between the wait and
  // this line.
  return std::unexpected(last_os_error());
}

}  // namespace kr250
