// The boundary between the operating system's error numbers and IoError.
#include "io_error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

namespace kr250 {
namespace {

#ifdef _WIN32
ErrorKind classify(std::int32_t code) {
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

std::string system_text(std::int32_t code) {
  char* buffer = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Unknown error " + std::to_string(code);
  std::string text(buffer, length);
  LocalFree(buffer);
  return text;
}
#else
ErrorKind classify(std::int32_t code) {
  switch (code) {
    case ENOENT: return ErrorKind::not_found;
    case EACCES:
    case EPERM: return ErrorKind::permission_denied;
    case ECONNREFUSED: return ErrorKind::connection_refused;
    case ECONNRESET: return ErrorKind::connection_reset;
    case ECONNABORTED: return ErrorKind::connection_aborted;
    case EHOSTUNREACH: return ErrorKind::host_unreachable;
    case ENETUNREACH: return ErrorKind::network_unreachable;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case EAGAIN: return ErrorKind::would_block;
    default: return ErrorKind::uncategorized;
  }
}

std::string system_text(std::int32_t code) { return std::strerror(code); }
#endif

}  // namespace

IoError io_error_from_os(std::int32_t code) {
  std::string message = system_text(code);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return IoError{IoError::Os{code, classify(code), std::move(message)}};
}

IoError last_os_error() {
#ifdef _WIN32
  return io_error_from_os(static_cast<std::int32_t>(GetLastError()));
#else
  return io_error_from_os(errno);
#endif
}

}  // namespace kr250
