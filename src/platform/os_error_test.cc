/*
 * Runs each case of the platform's list through all four conversions, naming the case in a
 * failure.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include "platform/os_error_test.h"

namespace kr250 {
namespace {

TEST(OsError, EachNumberHasItsKindItsErrnoAndWhatItSaysOfTheConnection) {
  for (const OsErrorCase& c : os_error_cases()) {
    EXPECT_EQ(os_error_kind(c.code), c.kind) << c.name;
    EXPECT_EQ(negated_errno(c.code), -c.errno_value) << c.name;
    // Goes through the negated errno, not the code, so a loss cause that gets lost in that
    // translation shows up here.
    EXPECT_EQ(loss_cause(negated_errno(c.code)), c.loss) << c.name;
    const IoError e = io_error_from_os(c.code);
    const auto& os = std::get<IoError::Os>(e.repr);
    EXPECT_EQ(os.code, c.code) << c.name;
    EXPECT_EQ(os.kind, c.kind) << c.name;
    EXPECT_FALSE(os.message.empty()) << c.name;
    EXPECT_NE(os.message.back(), ' ') << c.name;
  }
}

}  // namespace
}  // namespace kr250
