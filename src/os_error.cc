// The boundary between the operating system's error numbers and IoError.
#include "io_error.h"
#include "os_error_platform.h"

namespace kr250 {

IoError io_error_from_os(std::int32_t code) {
  std::string message = platform::os_error_text(code);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return IoError{IoError::Os{code, platform::classify_os_error(code), std::move(message)}};
}

IoError last_os_error() { return io_error_from_os(platform::last_os_error_code()); }

}  // namespace kr250
