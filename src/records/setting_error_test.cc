#include "records/setting_error.h"

#include <gtest/gtest.h>

#include <optional>

namespace kr250 {
namespace {

TEST(SettingError, SeveralProblemsRenderOnOneLine) {
  const SettingError one{"device_address", "is not set"};
  EXPECT_EQ(render(one), "SettingError { setting: \"device_address\", problem: \"is not set\" }");

  std::optional<SettingError> found;
  add_problem(found, "kr250-update.conf line 2", "`pasword` is no known setting; did you mean `password`?");
  add_problem(found, "device_address", "is not set");
  add_problem(found, "host_key_sha256", "is not set");
  add_problem(found, "kr250-update.conf", "holds the password but is accessible by group (mode 0640)");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(render(*found),
            "SettingError { setting: \"kr250-update.conf line 2\", problem: \"`pasword` is no known setting; did you "
            "mean `password`?\", also: [{ setting: \"device_address\", problem: \"is not set\" }, { setting: "
            "\"host_key_sha256\", problem: \"is not set\" }, { setting: \"kr250-update.conf\", problem: \"holds the "
            "password but is accessible by group (mode 0640)\" }] }");
}

}  // namespace
}  // namespace kr250
