#include "run/hints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace kr250 {
namespace {

constexpr std::string_view openssh_text = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
constexpr std::string_view ours = "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11";

TEST(HostKeyMismatch, HintSaysHowToReadTheDigestWithOpensshAndDropbear) {
  const HostKeyDigest other = *parse_host_key_digest(openssh_text);
  struct Case {
    std::string_view key_type, openssh_file, dropbear_file, keyscan, usual_other;
  };
  const Case cases[] = {
      {"ecdsa-sha2-nistp256", "/etc/ssh/ssh_host_ecdsa_key.pub", "/etc/dropbear/dropbear_ecdsa_host_key",
       "ssh-keyscan -t ecdsa", "its Ed25519 key"},
      {"ssh-ed25519", "/etc/ssh/ssh_host_ed25519_key.pub", "/etc/dropbear/dropbear_ed25519_host_key",
       "ssh-keyscan -t ed25519", "its ECDSA or RSA key"},
      {"ssh-rsa", "/etc/ssh/ssh_host_rsa_key.pub", "/etc/dropbear/dropbear_rsa_host_key", "ssh-keyscan -t rsa",
       "its Ed25519 key"},
  };
  for (const Case& c : cases) {
    const std::string hint = hint_for(HostKeyMismatch{other, other, std::string(c.key_type)});
    EXPECT_NE(hint.find("ssh-keygen -lf " + std::string(c.openssh_file)), std::string::npos) << hint;
    EXPECT_NE(hint.find("dropbearkey -y -f " + std::string(c.dropbear_file)), std::string::npos) << hint;
    EXPECT_NE(hint.find("host_key_sha256"), std::string::npos) << hint;
    EXPECT_NE(hint.find(c.keyscan), std::string::npos) << hint;
    // The presented key type and the usual cause come before the impostor warning.
    const auto presented = hint.find("the device presented its " + std::string(c.key_type) + " host key");
    const auto usual = hint.find("The usual cause is a digest of another of the device's host keys, such as " +
                                 std::string(c.usual_other));
    const auto impostor = hint.find("another machine is answering");
    ASSERT_NE(presented, std::string::npos) << hint;
    ASSERT_NE(usual, std::string::npos) << hint;
    ASSERT_NE(impostor, std::string::npos) << hint;
    EXPECT_TRUE(presented < usual && usual < impostor) << hint;
  }
}

TEST(SettingError, HintNamesBothWaysToGiveASetting) {
  const std::string hint = hint_for(SettingError{"host_key_sha256", "is not set"});
  EXPECT_NE(hint.find("KR250_HOST_KEY_SHA256"), std::string::npos) << hint;
  EXPECT_NE(hint.find("kr250-update.conf"), std::string::npos) << hint;
}

TEST(SettingError, DigestHintSaysHowToReadItOnTheDevice) {
  for (const char* problem : {"is not set", "a hex digest must have 64 hex digits"}) {
    const std::string hint = hint_for(SettingError{"host_key_sha256", problem});
    EXPECT_NE(hint.find("ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub"), std::string::npos) << hint;
    EXPECT_NE(hint.find("dropbearkey -y -f /etc/dropbear/dropbear_ecdsa_host_key"), std::string::npos)
        << hint;
  }
  const std::string other = hint_for(SettingError{"password", "is not set"});
  EXPECT_EQ(other.find("dropbearkey"), std::string::npos) << other;
}

TEST(SettingError, SeveralProblemsShareOneHint) {
  std::optional<SettingError> found;
  add_problem(found, "kr250-update.conf line 2", "`pasword` is no known setting; did you mean `password`?");
  add_problem(found, "device_address", "is not set");
  add_problem(found, "host_key_sha256", "is not set");
  add_problem(found, "kr250-update.conf", "holds the password but is accessible by group (mode 0640)");
  ASSERT_TRUE(found.has_value());
  const std::string hint = hint_for(*found);
  for (const char* part : {"give device_address and host_key_sha256 either as the environment variables "
                           "KR250_DEVICE_ADDRESS and KR250_HOST_KEY_SHA256 or as lines `key = ...` in kr250-update.conf",
                           "ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub", "fix kr250-update.conf: each line is",
                           "check_only", "only its owner may read it when it holds the password"}) {
    EXPECT_NE(hint.find(part), std::string::npos) << part << " in " << hint;
  }
  EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
}

TEST(SettingError, HintNamesSettingsNeverTheirValues) {
  constexpr std::string_view secret = "s3cr3t-Pa55";
  const std::string file = "device_address = 192.168.1.20\npassword = " + std::string(secret) +
                           "\nhost_key_sha256 = x" + std::string(secret) + "\n" + std::string(secret) + " = 1\n";
  const auto s = parse_settings(file, [](const char*) { return std::optional<std::string>(); });
  ASSERT_FALSE(s.has_value());
  const std::string hint = hint_for(s.error());
  EXPECT_NE(hint.find("host_key_sha256"), std::string::npos) << hint;
  EXPECT_EQ(hint.find(secret), std::string::npos) << hint;
}

TEST(CommandFailedHint, TellsWhatTheDeviceHolds) {
  struct Case {
    const char* name;
    CommandFailed failure;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"install failed", {"install command", "exit status 3", ""}, {"did not succeed", "not rebooted"}},
      {"reboot failed", {"reboot command", "exit status 127", ""}, {"release is installed", "reboot it by hand"}},
      {"unpack channel closed early",
       {"unpack command", "ended without an exit status", "", true},
       {"unpack command is probably still running", "ChannelTimeout", "install did not start", "wait for"}},
      {"install channel closed early",
       {"install command", "ended without an exit status", "", true},
       {"install command is probably still running", "ChannelTimeout", "not rebooted", "check the device"}},
  };
  for (const Case& c : cases) {
    const std::string hint = hint_for(c.failure);
    for (const std::string& part : c.says) EXPECT_NE(hint.find(part), std::string::npos) << c.name << ": " << hint;
  }
}

TEST(PackageRefusedHint, SaysWhatToDoAndWhatTheDeviceHolds) {
  const struct {
    PackageReason cause;
    bool also_trusted;
    bool unpacked;
    std::vector<std::string> says;
  } rows[] = {
      {PackageReason::bad_signature, false, false,
       {"changed after it was signed, or is damaged: get the release again from the vendor", "nothing was unpacked"}},
      {PackageReason::other_key, false, false,
       {"a package for another product, or a release signed with a key this program does not carry: use the program "
        "that came with the release"}},
      {PackageReason::other_key, true, false, {"also by a key the device could not check", "carries both keys"}},
      {PackageReason::no_signature, false, false, {"carries no signature", "allow_unsigned_package = 1"}},
      {PackageReason::key_not_imported, false, false, {"did not import this program's key"}},
      {PackageReason::not_for_this_device, false, false, {"no secret key", "made for this device"}},
      {PackageReason::damaged, false, false, {"could not read the package"}},
      {PackageReason::expired_key, false, false, {"has expired", "vendor's current key"}},
      {PackageReason::revoked_key, false, false, {"revoked", "vendor's current key"}},
      {PackageReason::no_signature, false, true, {"unpacked the package although", "check /home on the device"}},
  };
  for (const auto& row : rows) {
    PackageRefused refused{"r", "", std::string(ours), "", row.cause, row.also_trusted, row.unpacked};
    const std::string hint = hint_for(refused);
    for (const std::string& part : row.says) {
      EXPECT_NE(hint.find(part), std::string::npos) << static_cast<int>(row.cause) << ": " << hint;
    }
    EXPECT_EQ(hint.find("nothing was unpacked") == std::string::npos, row.unpacked) << hint;
  }
}

TEST(ConnectionLost, HintSaysWhatTheDeviceIsLeftWith) {
  struct Case {
    const char* name;
    ConnectionLost lost;
    std::vector<std::string> hint_has;
  };
  const Case cases[] = {
      {"transfer, silent", {RunPhase::transfer, LossCause::silent, 5, 1024, 4096},
       {"during the transfer, after 1024 of 4096 bytes", "stopped answering", "nothing ran on the device",
        "run the update again"}},
      {"unpack, reset", {RunPhase::unpack, LossCause::reset, 0, 0, 0},
       {"while the unpack command ran", "reset the connection", "the install did not start",
        "run the update again"}},
      {"install, closed", {RunPhase::install, LossCause::closed, 1, 0, 0},
       {"while the install command ran", "closed the connection", "may have finished, failed or still be running",
        "before you run the update again"}},
  };
  for (const Case& c : cases) {
    const std::string hint = hint_for(c.lost);
    for (const std::string& words : c.hint_has) EXPECT_NE(hint.find(words), std::string::npos) << c.name << ": " << words;
  }
}

TEST(DeviceBusy, HintSaysAnotherRunHoldsItAndNothingWasSent) {
  const DeviceBusy busy{"192.168.1.20", "/run/lock/kr250-update.192.168.1.20.lock"};
  EXPECT_NE(hint_for(busy).find("192.168.1.20 right now"), std::string::npos);
  EXPECT_NE(hint_for(busy).find("this run sent nothing to the device"), std::string::npos);
}

TEST(SigningKeysExpired, HintSaysNothingWasSentAndWhatToGet) {
  const std::string hint = hint_for(SigningKeysExpired{std::string(ours), "2026-06-01"});
  EXPECT_NE(hint.find("the last on 2026-06-01"), std::string::npos) << hint;
  EXPECT_NE(hint.find("nothing was sent to the device"), std::string::npos) << hint;
  EXPECT_NE(hint.find("get a newer release of kr250-update"), std::string::npos) << hint;
}

}  // namespace
}  // namespace kr250
