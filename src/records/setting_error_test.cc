/*
 * Pins the one-line rendering of setting errors, once with a single problem and once with four
 * gathered through add_problem.
 */
#include "records/setting_error.h"

#include <gtest/gtest.h>

#include "records/setting_error_test.h"

namespace kr250 {
namespace {

TEST(SettingError, SeveralProblemsRenderOnOneLine) {
  // With `also` left empty, the rendered line must have no `also` field at all.
  const SettingError one{"device_address", "is not set"};
  EXPECT_EQ(render(one), "SettingError { setting: \"device_address\", problem: \"is not set\" }");

  // The first problem added appears as the record's own setting and problem; the other three
  // follow in `also` in the order they were added.
  const SettingError found = several_setting_problems();
  EXPECT_EQ(render(found),
            "SettingError { setting: \"kr250-update.conf line 2\", problem: \"`pasword` is no known setting; did you "
            "mean `password`?\", also: [{ setting: \"device_address\", problem: \"is not set\" }, { setting: "
            "\"host_key_sha256\", problem: \"is not set\" }, { setting: \"kr250-update.conf\", problem: \"holds the "
            "password but is accessible by group (mode 0640)\" }] }");
}

}  // namespace
}  // namespace kr250
