#include "setting_error.h"

#include <gtest/gtest.h>

#include <optional>

namespace kr250 {
namespace {

TEST(SettingError, HintNamesBothWaysToGiveASetting) {
  const std::string hint = hint_for(SettingError{"host_key_sha256", "is not set"});
  EXPECT_NE(hint.find("KR250_HOST_KEY_SHA256"), std::string::npos) << hint;
  EXPECT_NE(hint.find("kr250-update.conf"), std::string::npos) << hint;
}

TEST(SettingError, DigestHintSaysHowToReadItOnTheDevice) {
  // Both a missing and a malformed digest must give the commands, since the hint goes by the
  // setting and not by the problem.
  for (const char* problem : {"is not set", "a hex digest must have 64 hex digits"}) {
    const std::string hint = hint_for(SettingError{"host_key_sha256", problem});
    EXPECT_NE(hint.find("ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub"), std::string::npos) << hint;
    EXPECT_NE(hint.find("dropbearkey -y -f /etc/dropbear/dropbear_ecdsa_host_key"), std::string::npos)
        << hint;
  }
  // The counterpart: another setting's hint must not carry the digest instructions.
  const std::string other = hint_for(SettingError{"password", "is not set"});
  EXPECT_EQ(other.find("dropbearkey"), std::string::npos) << other;
}

TEST(SettingError, SeveralProblemsRenderOnOneLineAndShareOneHint) {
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
  const std::string hint = hint_for(*found);
  for (const char* part : {"give device_address and host_key_sha256 either as the environment variables "
                           "KR250_DEVICE_ADDRESS and KR250_HOST_KEY_SHA256 or as lines `key = ...` in kr250-update.conf",
                           "ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub", "fix kr250-update.conf: each line is",
                           "check_only", "only its owner may read it when it holds the password"}) {
    EXPECT_NE(hint.find(part), std::string::npos) << part << " in " << hint;
  }
  EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
}

}  // namespace
}  // namespace kr250
