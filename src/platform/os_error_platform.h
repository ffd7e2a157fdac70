// The operating system's table of error numbers behind os_error.cc: one
// definition each in os_error_posix.cc and os_error_windows.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "records/connection_lost.h"
#include "records/io_error.h"

namespace kr250::platform {

// What one error number of the operating system means to this program.
struct OsErrorRow {
  std::int32_t code;                          // the operating system's number
  int errno_value;                            // the <cerrno> number libssh2 knows it by
  ErrorKind kind;
  std::optional<LossCause> loss = std::nullopt;  // what it says of the connection, if anything
};

// Every number with a kind, a <cerrno> counterpart or a loss cause of its own.
[[nodiscard]] std::span<const OsErrorRow> os_error_rows();
// The <cerrno> number of a `code` the table does not list.
[[nodiscard]] int unlisted_errno(std::int32_t code);
// The operating system's text for `code`.
[[nodiscard]] std::string os_error_text(std::int32_t code);
// The calling thread's last error number (errno; GetLastError on Windows).
[[nodiscard]] std::int32_t last_os_error_code();

}  // namespace kr250::platform
