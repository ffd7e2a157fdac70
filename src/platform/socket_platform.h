// The platform's socket functions behind socket.cc and the connect
// (ssh/connect.cc): one definition each in socket_posix.cc and
// socket_windows.cc, and the platform's socket headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/deadline.h"
#include "platform/socket.h"
#include "records/io_error.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace kr250::platform {

// Starts the socket library once (Windows); nothing elsewhere.
void ensure_sockets();

[[nodiscard]] int last_socket_error();
[[nodiscard]] bool connect_in_progress(int error);
[[nodiscard]] int timed_out_code();

// A stream socket of `family`, not inherited by child processes.
[[nodiscard]] Socket::Native open_socket(int family);
void close_socket(Socket::Native socket);
void shut_down_socket(Socket::Native socket);
[[nodiscard]] bool set_blocking(Socket::Native socket, bool blocking);

// Waits at most `wait` for `socket` to become readable/writable; a
// connect that failed counts as ready (its error is in SO_ERROR).
[[nodiscard]] WaitOutcome wait_once(Socket::Native socket, bool read, bool write,
                                    std::chrono::milliseconds wait);
// The longest single wait the platform's wait function accepts.
[[nodiscard]] std::chrono::milliseconds longest_wait();

// TCP keepalive (a device that vanishes while the connection is quiet is
// noticed within about two minutes), no Nagle delay (the SSH packets of a
// request go out at once), and a bound of `unacknowledged` on data the
// device does not acknowledge (where the platform offers one).
void tune_connection(Socket::Native socket, std::chrono::milliseconds unacknowledged);

// Whether everything sent on `socket` has been acknowledged (nothing
// queued or in flight); false where the platform cannot tell.
[[nodiscard]] bool nothing_in_flight(Socket::Native socket);

// recv(); on failure the negated error number as libssh2 knows it (EAGAIN
// for "nothing yet"), in <cerrno>'s numbering on every platform.
[[nodiscard]] std::int64_t receive(Socket::Native socket, void* buffer, std::size_t length, int flags);

// send(); on failure the negated error number as for `receive`.
[[nodiscard]] std::int64_t send(Socket::Native socket, const void* buffer, std::size_t length, int flags);

// TCP's round-trip time of the connection (TCP_INFO's, SIO_TCP_INFO's
// least round trip seen); none where the platform does not tell it.
[[nodiscard]] std::optional<std::chrono::microseconds> round_trip_estimate(Socket::Native socket);

// The interface index of an IPv6 scope ("eth0", "12"); nullopt when the
// workstation has no such interface.
[[nodiscard]] std::optional<std::uint32_t> scope_index(const std::string& scope);

// The resolver's failure `rc` as our record; `system_error` is the errno
// of the thread that called it.
[[nodiscard]] IoError resolver_error(int rc, int system_error);

}  // namespace kr250::platform
