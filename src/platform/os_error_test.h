// The cases of the operating-system error table: one list per platform, in
// os_error_posix_test.cc and os_error_windows_test.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/os_error.h"

namespace kr250 {

struct OsErrorCase {
  const char* name;
  std::int32_t code;
  ErrorKind kind;
  int errno_value;  // what libssh2's socket callbacks return, negated
  std::optional<LossCause> loss;
};

[[nodiscard]] std::span<const OsErrorCase> os_error_cases();

}  // namespace kr250
