/*
 * Maps Win32 and Winsock error codes to ErrorKind and fetches the system's message for them, as
 * the Windows side of the IoError boundary.
 */
#include <windows.h>

#include "os_error_platform.h"

namespace kr250::platform {

ErrorKind classify_os_error(std::int32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ErrorKind::not_found;
    case ERROR_ACCESS_DENIED:
    case WSAEACCES: return ErrorKind::permission_denied;
    case WSAECONNREFUSED: return ErrorKind::connection_refused;
    case WSAECONNRESET: return ErrorKind::connection_reset;
    case WSAECONNABORTED: return ErrorKind::connection_aborted;
    case WSAEHOSTUNREACH: return ErrorKind::host_unreachable;
    case WSAENETUNREACH: return ErrorKind::network_unreachable;
    case WSAETIMEDOUT: return ErrorKind::timed_out;
    case WSAEWOULDBLOCK: return ErrorKind::would_block;
    default: return ErrorKind::uncategorized;
  }
}

std::string os_error_text(std::int32_t code) {
  char* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, so LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // since no arguments are passed.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Unknown error " + std::to_string(code);
  std::string text(buffer, length);
  LocalFree(buffer);
  // System messages usually end in a line break, which io_error_from_os() trims.
  return text;
}

std::int32_t last_os_error_code() { return static_cast<std::int32_t>(GetLastError()); }

}  // namespace kr250::platform
