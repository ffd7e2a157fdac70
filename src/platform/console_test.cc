/*
 * Checks the width cut at its boundary: six characters need seven columns, and zero columns cuts
 * nothing.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

TEST(StatusLine, IsCutToTheTerminalWidth) {
  EXPECT_EQ(fit_to_width("abcdef", 4), "abc");
  EXPECT_EQ(fit_to_width("abcdef", 7), "abcdef");
  EXPECT_EQ(fit_to_width("abcdef", 6), "abcde");
  EXPECT_EQ(fit_to_width("abcdef", 0), "abcdef");
}

}  // namespace
}  // namespace kr250
