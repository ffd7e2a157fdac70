/*
 * Turns an operating system's error number into the program's own terms by scanning the platform's
 * table, where the first matching row wins. For a socket, negated_errno makes the value libssh2 is
 * given, and loss_cause later reads that same value back.
 */
#include "platform/os_error.h"

#include "platform/os_error_platform.h"

namespace kr250 {
namespace {

const platform::OsErrorRow* row_of(std::int32_t code) {
  for (const auto& row : platform::os_error_rows()) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

ErrorKind os_error_kind(std::int32_t code) {
  const auto* row = row_of(code);
  return row != nullptr ? row->kind : ErrorKind::uncategorized;
}

std::int64_t negated_errno(std::int32_t code) {
  const auto* row = row_of(code);
  return -(row != nullptr ? row->errno_value : platform::unlisted_errno(code));
}

std::optional<LossCause> loss_cause(std::int64_t rc) {
  for (const auto& row : platform::os_error_rows()) {
    // Rows that share an errno must agree on their loss, since the first decides: on Windows
    // WSAENETRESET becomes -ECONNRESET and finds the row of WSAECONNRESET.
    if (-row.errno_value == rc) return row.loss;
  }
  return std::nullopt;
}

IoError io_error_from_os(std::int32_t code) {
  std::string message = platform::os_error_text(code);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return IoError{IoError::Os{code, os_error_kind(code), std::move(message)}};
}

IoError last_os_error() { return io_error_from_os(platform::last_os_error_code()); }

}  // namespace kr250
