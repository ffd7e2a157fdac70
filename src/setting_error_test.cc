/*
 * Checks the hints by searching for the fragments a user needs, such as variable, file and command
 * names, so the wording around them may change freely.
 */
#include "setting_error.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kr250
