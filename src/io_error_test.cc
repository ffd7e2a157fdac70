#include "io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kr250 {
namespace {

TEST(OsError, ClassifiesTheNumbersAnOperatorMeets) {
  struct Case {
    int code;
    ErrorKind kind;
  };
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
  for (const Case& c : cases) {
    const IoError e = io_error_from_os(c.code);
    const auto& os = std::get<IoError::Os>(e.repr);
    EXPECT_EQ(os.code, c.code) << c.code;
    EXPECT_EQ(os.kind, c.kind) << c.code;
    EXPECT_FALSE(os.message.empty()) << c.code;
    EXPECT_NE(os.message.back(), ' ') << c.code;
  }
}

}  // namespace
}  // namespace kr250
