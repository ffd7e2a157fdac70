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

TEST(UnpackCommand, StopsAtTheFirstFailedStepAndUnpacksOnlyWhatTheDeviceFoundSigned) {
  const SigningKey keys[] = {{primary, primary, 0}, {primary, subkey, 0}, {second, second, 0}};
  const std::string command = unpack_command_for(keys, false);
  // The steps before gpg's verdict and after it are joined by "&&".
  EXPECT_TRUE(command.starts_with("date --set=2023-12-05 && gpg --ignore-time-conflict --import /tmp/pk.txt && "
                                  "s=$(gpg --ignore-time-conflict --status-fd 3 -d /tmp/WebserverKR250.tar.gz.gpg "
                                  "3>&1 >/tmp/WebserverKR250.tar.gz); r=$?; "))
      << command;
  EXPECT_TRUE(command.ends_with(" && cp /tmp/WebserverKR250.tar.gz /home/ && cd /home/ && tar -xzf "
                                "/home/WebserverKR250.tar.gz"))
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
  const std::string command = unpack_command_for(keys, true);
  EXPECT_NE(command.find("'[GNUPG:] DECRYPTION_OKAY') d=d;;"), std::string::npos) << command;
  EXPECT_NE(command.find("case $r:$v$u$d in 0:1*|0:d) ;; 0:*) exit 3;;"), std::string::npos) << command;
  EXPECT_EQ(count(command, "g= u=u;;"), 2u) << "every signature line but GOODSIG and a trusted VALIDSIG: " << command;
}

}  // namespace
}  // namespace kr250
