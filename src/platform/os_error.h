// The one place where an operating-system error number becomes what this
// program knows of it: its record with the system's text, its kind, the
// <cerrno> number libssh2 knows it by, and what it says of a lost
// connection.
#pragma once

#include <cstdint>
#include <optional>

#include "records/connection_lost.h"
#include "records/io_error.h"

namespace kr250 {

// The error of the operating system's error number `code` (errno on POSIX,
// GetLastError/WSAGetLastError on Windows).
[[nodiscard]] IoError io_error_from_os(std::int32_t code);
// The same for the calling thread's last error number.
[[nodiscard]] IoError last_os_error();

// The kind of the operating system's error number `code` (errno on POSIX,
// GetLastError or WSAGetLastError on Windows).
[[nodiscard]] ErrorKind os_error_kind(std::int32_t code);

// A failed socket call's error number `code` as the negated <cerrno> number
// that libssh2's socket callbacks return, -EAGAIN for "nothing yet".
[[nodiscard]] std::int64_t negated_errno(std::int32_t code);

// What a failed socket call's negated <cerrno> number `rc` says of the
// connection; none for errors that are not about the device (a full buffer,
// an interrupted call).
[[nodiscard]] std::optional<LossCause> loss_cause(std::int64_t rc);

}  // namespace kr250
