// TCP sockets: the owner of one socket handle, and connecting one to the
// device. These files (socket*.cc) are the only ones that call the
// platform's socket functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.h"
#include "io_error.h"
#include "unique_handle.h"

namespace kr250 {

struct SocketRelease {
#ifdef _WIN32
  using Native = std::uintptr_t;  // SOCKET
#else
  using Native = int;
#endif
  static constexpr Native invalid = static_cast<Native>(-1);
  static void release(Native handle);  // closes it
};

class Socket : public UniqueHandle<SocketRelease> {
 public:
  using UniqueHandle::UniqueHandle;

  [[nodiscard]] Native native() const { return get(); }
};

// A connect that failed, with what it tried.
struct ConnectFailure {
  IoError error;  // of the last attempt, or of the look-up
  bool looked_up = false;  // the target named a host, which the resolver was asked for
  std::vector<std::string> addresses = {};  // what the look-up gave, in the order tried
};

// Resolves `target` ("address:port", see connect_target.h) and connects to
// the candidates in order: a host name's look-up by `connect_by`, and each
// attempt by `connect_by` renewed. The socket is blocking, not inherited by
// child processes, keeps TCP keep-alive on so that a device that vanishes is
// noticed within about two minutes, sends without Nagle's delay, and gives
// the connection up when sent data stays unacknowledged for
// `unacknowledged_timeout` (Linux; see socket_windows.cc for Windows). Fails
// with the error of the last attempt, or "could not resolve to any
// addresses" when there was no candidate.
[[nodiscard]] std::expected<Socket, ConnectFailure> connect_to(std::string_view target, const Deadline& connect_by,
                                                               std::chrono::milliseconds unacknowledged_timeout);

// Ends both directions of a connection at once, without closing the handle:
// every later read or write on it fails at once.
void shut_down(Socket::Native socket);

// recv() as libssh2's receive callback reports it: the bytes read, or the
// negated error number (-EAGAIN when nothing is there yet).
[[nodiscard]] std::int64_t receive_for_libssh2(Socket::Native socket, void* buffer, std::size_t length, int flags);

// Whether every byte sent on `socket` has been acknowledged by the device;
// false where the platform cannot tell (Windows before 10 version 1703).
[[nodiscard]] bool nothing_in_flight(Socket::Native socket);

// send() as libssh2's send callback reports it: the bytes sent, or the
// negated error number (-EAGAIN when the socket is full).
[[nodiscard]] std::int64_t send_for_libssh2(Socket::Native socket, const void* buffer, std::size_t length, int flags);

// TCP's round-trip time of the connection (the least seen where the
// platform tells it), where the platform tells one.
[[nodiscard]] std::optional<std::chrono::microseconds> round_trip_estimate(Socket::Native socket);

// The operating system's timed-out error, the record of every wait whose
// deadline passed.
[[nodiscard]] IoError timed_out_error();

// Waits until `socket` is readable (if `read`) or writable (if `write`), or
// fails with a timed-out error once `deadline` has passed; with nothing left
// it fails at once, whatever the socket's state.
[[nodiscard]] std::expected<void, IoError> wait_socket(Socket::Native socket, bool read, bool write,
                                                       const Deadline& deadline);

}  // namespace kr250
