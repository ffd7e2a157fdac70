// TCP sockets: the owner of one socket handle, and connecting one to the
// device. The only place that calls the platform's socket functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "io_error.h"

namespace kr250 {

class Socket {
 public:
#ifdef _WIN32
  using Native = std::uintptr_t;  // SOCKET
#else
  using Native = int;
#endif
  static constexpr Native invalid = static_cast<Native>(-1);

  Socket() = default;
  explicit Socket(Native handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  [[nodiscard]] Native native() const { return handle_; }

 private:
  Native handle_ = invalid;
};

// Resolves `target` ("address:port", see connect_target.h) and connects to
// the candidates in order; each attempt is bounded by `timeout`. The socket
// is blocking, not inherited by child processes, and has TCP keepalive on so
// that a device that vanishes is noticed within about two minutes. Fails
// with the error of the last attempt, or "could not resolve to any
// addresses" when there was no candidate.
[[nodiscard]] std::expected<Socket, IoError> connect_to(std::string_view target,
                                                        std::chrono::seconds timeout);

// Ends both directions of a connection at once, without closing the handle:
// every later read or write on it fails at once.
void shut_down(Socket::Native socket);

// Waits until `socket` is readable (if `read`) or writable (if `write`), or
// fails with a timed-out error at `deadline`.
[[nodiscard]] std::expected<void, IoError> wait_socket(Socket::Native socket, bool read, bool write,
                                                       std::chrono::steady_clock::time_point deadline);

}  // namespace kr250
