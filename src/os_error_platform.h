// The operating system's side of the IoError boundary (os_error.cc): one
// definition each in os_error_posix.cc and os_error_windows.cc.
#pragma once

#include <cstdint>
#include <string>

#include "io_error.h"

namespace kr250::platform {

// The kind of the operating system's error number `code`.
[[nodiscard]] ErrorKind classify_os_error(std::int32_t code);
// The operating system's text for `code`.
[[nodiscard]] std::string os_error_text(std::int32_t code);
// The calling thread's last error number (errno; GetLastError on Windows).
[[nodiscard]] std::int32_t last_os_error_code();

}  // namespace kr250::platform
