/*
 * Supplies the Windows half of the error lookup: a table from system and Winsock numbers to errno
 * numbers, kinds and loss causes, and the system's message text. Several Windows numbers may share
 * one errno, so the translation cannot be reversed.
 */
#include <windows.h>

#include <cerrno>

#include "platform/os_error_platform.h"

namespace kr250::platform {
namespace {

// Winsock's numbers map to the <cerrno> numbers libssh2 itself knows and to
// those that tell how a connection was lost.
constexpr OsErrorRow rows[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT, ErrorKind::not_found},
    {ERROR_PATH_NOT_FOUND, ENOENT, ErrorKind::not_found},
    {ERROR_ACCESS_DENIED, EACCES, ErrorKind::permission_denied},
    {WSAEACCES, EACCES, ErrorKind::permission_denied},
    {WSAECONNREFUSED, ECONNREFUSED, ErrorKind::connection_refused},
    {WSAECONNRESET, ECONNRESET, ErrorKind::connection_reset, LossCause::reset},
    {WSAENETRESET, ECONNRESET, ErrorKind::uncategorized, LossCause::reset},
    {WSAECONNABORTED, ECONNABORTED, ErrorKind::connection_aborted, LossCause::reset},
    {WSAESHUTDOWN, EPIPE, ErrorKind::uncategorized, LossCause::closed},
    {WSAEHOSTUNREACH, EHOSTUNREACH, ErrorKind::host_unreachable, LossCause::silent},
    {WSAENETUNREACH, ENETUNREACH, ErrorKind::network_unreachable, LossCause::silent},
    {WSAENETDOWN, ENETDOWN, ErrorKind::uncategorized, LossCause::silent},
    {WSAETIMEDOUT, ETIMEDOUT, ErrorKind::timed_out, LossCause::silent},
    {WSAEWOULDBLOCK, EAGAIN, ErrorKind::would_block},
    {WSAENOTSOCK, EBADF, ErrorKind::uncategorized},
    {WSAEINTR, EINTR, ErrorKind::uncategorized},
};

}  // namespace

std::span<const OsErrorRow> os_error_rows() { return rows; }

// libssh2 takes any other number as a failure, which EIO says.
int unlisted_errno(std::int32_t) { return EIO; }

std::string os_error_text(std::int32_t code) {
  char* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are
  // passed for them.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  // A number the system has no text for still gets a message that is not empty: 12345 gives
  // "Unknown error 12345".
  if (length == 0 || buffer == nullptr) return "Unknown error " + std::to_string(code);
  // Copied before LocalFree gives the buffer back. The line break that system messages usually end
  // with is cut off in io_error_from_os.
  std::string text(buffer, length);
  LocalFree(buffer);
  return text;
}

std::int32_t last_os_error_code() { return static_cast<std::int32_t>(GetLastError()); }

}  // namespace kr250::platform
