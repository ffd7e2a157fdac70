/*
 * Checks how operating-system error numbers are sorted into kinds, with one table for Windows and
 * one for POSIX and a shared loop that also checks the number and the message text.
 */
#include "io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace kr250 {
namespace {

TEST(OsError, ClassifiesTheNumbersAnOperatorMeets) {
  struct Case {
    int code;
    ErrorKind kind;
  };
#ifdef _WIN32
  // Windows system codes and Winsock codes go through the same function, so both families appear,
  // and access denied is listed from each.
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::not_found},
      {ERROR_PATH_NOT_FOUND, ErrorKind::not_found},
      {ERROR_ACCESS_DENIED, ErrorKind::permission_denied},
      {WSAEACCES, ErrorKind::permission_denied},
      {WSAECONNREFUSED, ErrorKind::connection_refused},
      {WSAECONNRESET, ErrorKind::connection_reset},
      {WSAECONNABORTED, ErrorKind::connection_aborted},
      {WSAEHOSTUNREACH, ErrorKind::host_unreachable},
      {WSAENETUNREACH, ErrorKind::network_unreachable},
      {WSAETIMEDOUT, ErrorKind::timed_out},
      {WSAEWOULDBLOCK, ErrorKind::would_block},
      {ERROR_INVALID_PARAMETER, ErrorKind::uncategorized},
  };
#else
  // EACCES and EPERM share one kind. The last two numbers have no kind of their own and must come
  // out as uncategorized, not as other or invalid_input.
  const Case cases[] = {
      {ENOENT, ErrorKind::not_found},
      {EACCES, ErrorKind::permission_denied},
      {EPERM, ErrorKind::permission_denied},
      {ECONNREFUSED, ErrorKind::connection_refused},
      {ECONNRESET, ErrorKind::connection_reset},
      {ECONNABORTED, ErrorKind::connection_aborted},
      {EHOSTUNREACH, ErrorKind::host_unreachable},
      {ENETUNREACH, ErrorKind::network_unreachable},
      {ETIMEDOUT, ErrorKind::timed_out},
      {EAGAIN, ErrorKind::would_block},
      {EINVAL, ErrorKind::uncategorized},
      {EIO, ErrorKind::uncategorized},
  };
#endif
  for (const Case& c : cases) {
    const IoError e = io_error_from_os(c.code);
    // Throws, and so fails the test, if the error holds another alternative than Os.
    const auto& os = std::get<IoError::Os>(e.repr);
    EXPECT_EQ(os.code, c.code) << c.code;
    EXPECT_EQ(os.kind, c.kind) << c.code;
    EXPECT_FALSE(os.message.empty()) << c.code;
    EXPECT_NE(os.message.back(), ' ') << c.code;
  }
}

}  // namespace
}  // namespace kr250
