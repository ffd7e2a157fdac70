// IoError: the record of a failed operating-system or byte-stream step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kr250 {

enum class ErrorKind {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  connection_aborted,
  host_unreachable,
  network_unreachable,
  timed_out,
  would_block,
  write_zero,
  invalid_data,
  invalid_input,
  out_of_memory,
  other,
  uncategorized,  // an operating-system number without a kind of its own
};

[[nodiscard]] std::string_view kind_name(ErrorKind kind);

struct IoError {
  // An operating-system error number with its kind and the system's text.
  struct Os {
    std::int32_t code;
    ErrorKind kind;
    std::string message;  // trailing white space removed
  };
  // Text of a lower layer's error (an SshError met on a channel, a resolver
  // failure).
  struct Wrapped {
    ErrorKind kind;
    std::string error;
  };
  // One of our own fixed messages.
  struct Fixed {
    ErrorKind kind;
    std::string_view message;
  };
  std::variant<Os, Wrapped, Fixed> repr;

  [[nodiscard]] ErrorKind kind() const;
};

[[nodiscard]] IoError fixed_io_error(ErrorKind kind, std::string_view message);

// `IoError::Os { code: 2, kind: NotFound, message: "..." }` and so on.
[[nodiscard]] std::string render(const IoError& error);
// The operating system's text followed by the number in parentheses, for the
// one place that shows an IoError briefly (a failed status line).
[[nodiscard]] std::string render_short(const IoError& error);

}  // namespace kr250
