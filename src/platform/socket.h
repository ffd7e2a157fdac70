// TCP sockets: the owner of one socket handle, and what the session asks of
// its socket. These files (socket*.cc) and the connect (ssh/connect.cc) are
// the only ones that call the platform's socket functions.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/unique_handle.h"
#include "records/io_error.h"

namespace kr250 {

// A file descriptor (POSIX) or a SOCKET (Windows, whose INVALID_SOCKET is
// all bits set).
struct SocketRelease {
  using Native = std::intptr_t;
  static constexpr Native invalid = -1;
  static void release(Native handle);  // closes it
};

class Socket : public UniqueHandle<SocketRelease> {
 public:
  using UniqueHandle::UniqueHandle;

  [[nodiscard]] Native native() const { return get(); }
};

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

// The 16 bytes of the IPv6 address `text` ("fd25:250::2", no scope), as the
// platform reads one; nullopt for text it refuses.
[[nodiscard]] std::optional<std::array<unsigned char, 16>> ipv6_from_text(const std::string& text);

// The platform's text of an IPv6 address, in its RFC 5952 form.
[[nodiscard]] std::string ipv6_text(const std::array<unsigned char, 16>& bytes);

}  // namespace kr250
