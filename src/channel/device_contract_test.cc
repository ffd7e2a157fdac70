#include "channel/device_contract.h"

#include <gtest/gtest.h>

#include <string>

namespace kr250 {
namespace {

constexpr std::string_view primary = "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11";
constexpr std::string_view subkey = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr std::string_view second = "83E5985FCACB8603B80BC05A20718B22334A0786";

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr std::chrono::seconds hold{7380};

TEST(UnpackCommand, StopsAtTheFirstFailedStepAndUnpacksOnlyWhatTheDeviceFoundSigned) {
  const SigningKey keys[] = {{primary, primary, 0}, {primary, subkey, 0}, {second, second, 0}};
  const std::string command = unpack_command_for(keys, false, hold);
  // After the guard, the steps before gpg's verdict and after it are joined
  // by "&&", and a failure of any of them frees the guard.
  const auto steps = command.find("; { date --set=2023-12-05 && ");
  ASSERT_NE(steps, std::string::npos) << command;
  EXPECT_TRUE(std::string_view(command).substr(steps).starts_with(
      "; { date --set=2023-12-05 && gpg --ignore-time-conflict --import /tmp/pk.txt && "
      "s=$(gpg --ignore-time-conflict --status-fd 3 -d /tmp/WebserverKR250.tar.gz.gpg "
      "3>&1 >/tmp/WebserverKR250.tar.gz); r=$?; "))
      << command;
  EXPECT_TRUE(command.ends_with(" && cp /tmp/WebserverKR250.tar.gz /home/ && cd /home/ && tar -xzf "
                                "/home/WebserverKR250.tar.gz; } || { f=$?; case $k in 1) printf '' >| "
                                "/tmp/kr250-update.guard;; esac; exit $f; }"))
      << command;
  // Each trusted key is one VALIDSIG pattern: its signer first, its primary last.
  for (const SigningKey& key : keys) {
    EXPECT_EQ(count(command, "'[GNUPG:] VALIDSIG " + std::string(key.signer) + " '*' " + std::string(key.primary) +
                                 "'"),
              1u)
        << key.signer << ": " << command;
  }
  EXPECT_EQ(count(command, "VALIDSIG"), 3u) << command;
  EXPECT_EQ(count(command, "DECRYPTION_OKAY"), 0u) << command;
  EXPECT_NE(command.find("case $r:$v in 0:1) ;; 0:*) exit 3;; *) exit $r;; esac"), std::string::npos) << command;
  EXPECT_EQ(command.find('\n'), std::string::npos) << "one line";
}

TEST(UnpackCommand, AllowingUnsignedPackagesTakesOnlyOneDecryptedWithoutAnySignature) {
  const SigningKey keys[] = {{primary, primary, 0}};
  const std::string command = unpack_command_for(keys, true, hold);
  EXPECT_NE(command.find("'[GNUPG:] DECRYPTION_OKAY') d=d;;"), std::string::npos) << command;
  EXPECT_NE(command.find("case $r:$v$u$d in 0:1*|0:d) ;; 0:*) exit 3;;"), std::string::npos) << command;
  EXPECT_EQ(count(command, "g= u=u;;"), 2u) << "every signature line but GOODSIG and a trusted VALIDSIG: " << command;
}

TEST(UnpackCommand, TakesTheGuardBeforeAnythingElseForTheRunsLongestHold) {
  struct Case {
    const char* name;
    std::chrono::seconds install_timeout, response_timeout;
    const char* expiry;  // the guard's expiry as the command computes it
  };
  const Case cases[] = {
      {"defaults", std::chrono::seconds(3600), std::chrono::seconds(60), "$((t + 7380))"},
      {"short time-outs", std::chrono::seconds(60), std::chrono::seconds(3), "$((t + 129))"},
      {"the longest", std::chrono::seconds(7 * 86400), std::chrono::seconds(86400), "$((t + 1468800))"},
  };
  const SigningKey keys[] = {{primary, primary, 0}};
  for (const Case& c : cases) {
    const std::string command = unpack_command_for(keys, false, guard_hold(c.install_timeout, c.response_timeout));
    EXPECT_EQ(count(command, c.expiry), 1u) << c.name << ": " << command;
    EXPECT_EQ(count(command, "$((t + "), 1u) << c.name;
  }
  const std::string command = unpack_command_for(keys, false, hold);
  // Nothing runs before the guard is judged, and a busy device ends the
  // command with the guard's status.
  EXPECT_TRUE(command.starts_with("k=; if { read b < /proc/sys/kernel/random/boot_id && read t x < /proc/uptime; }"))
      << command;
  const auto busy = command.find("printf 'kr250-update: another update holds this device: ");
  ASSERT_NE(busy, std::string::npos) << command;
  EXPECT_LT(busy, command.find("date --set")) << command;
  EXPECT_NE(command.find(">&2; exit 75;;", busy), std::string::npos) << command;
  // Every value of the guard's arithmetic is checked first: uptime and
  // expiry against the same pattern, which refuses octal and overlong ones.
  EXPECT_EQ(count(command, "''|0?*|*[!0-9]*|?????????????????*)"), 2u) << command;
  EXPECT_EQ(count(command, "/tmp/kr250-update.guard"), 4u) << "made, read, overwritten, emptied: " << command;
}

TEST(InstallCommand, RunsTheInstallStepsAsTheyWereAndFreesTheGuardWhenTheyFail) {
  EXPECT_EQ(install_command,
            "{ cd /home/webserver/scripts; chmod +x *; ./0-Install.sh; } || "
            "{ s=$?; printf '' >| /tmp/kr250-update.guard; exit $s; }");
}

}  // namespace
}  // namespace kr250
