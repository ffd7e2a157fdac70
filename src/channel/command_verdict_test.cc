#include "channel/command_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr250 {
namespace {

ProcessEnd status(int s) { return {s, std::nullopt}; }
ProcessEnd signal(std::string name) { return {std::nullopt, std::move(name)}; }
const ProcessEnd no_report{};

TEST(CommandVerdict, OnlyAnExitStatusOfZeroIsSuccess) {
  struct Case {
    const char* name;
    std::string_view command;
    ProcessEnd end;
    const char* failure;  // the outcome shown, or nullptr for success
    bool end_unknown;
  };
  const Case cases[] = {
      {"unpack status 0", "unpack command", status(0), nullptr, false},
      {"unpack status 2", "unpack command", status(2), "exit status 2", false},
      {"unpack killed", "unpack command", signal("KILL"), "killed by signal KILL", false},
      {"unpack channel closed without status",
       "unpack command", no_report,
       "ended without an exit status: the device closed the channel while the command ran", true},
      {"install status 0", "install command", status(0), nullptr, false},
      {"install status 3", "install command", status(3), "exit status 3", false},
      {"install signal with status", "install command", {0, "TERM"}, "killed by signal TERM", false},
      {"install channel closed without status",
       "install command", no_report,
       "ended without an exit status: the device closed the channel while the command ran", true},
  };
  for (const Case& c : cases) {
    const auto verdict = command_verdict(c.command, c.end, "tail");
    if (c.failure == nullptr) {
      EXPECT_TRUE(verdict.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(verdict.has_value()) << c.name;
    EXPECT_EQ(verdict.error().command, c.command) << c.name;
    EXPECT_EQ(verdict.error().outcome, c.failure) << c.name;
    EXPECT_EQ(verdict.error().stderr_tail, "tail") << c.name;
    EXPECT_EQ(verdict.error().end_unknown, c.end_unknown) << c.name;
  }
}

TEST(RebootVerdict, OnlyAnExitStatusOfItsOwnFailsTheReboot) {
  struct Case {
    const char* name;
    ProcessEnd end;
    bool rebooting;
  };
  const Case cases[] = {
      {"status 0", status(0), true},
      {"killed as the device goes down", signal("TERM"), true},
      {"channel closed without status", no_report, true},
      {"reboot not found", status(127), false},
  };
  for (const Case& c : cases) {
    const auto verdict = reboot_verdict(c.end, "reboot: not found");
    EXPECT_EQ(verdict.has_value(), c.rebooting) << c.name;
    if (!verdict) {
      EXPECT_EQ(verdict.error().outcome, "exit status 127") << c.name;
    }
  }
}

// The lab signer's key, a key of the key file that has expired, and a key
// the program does not carry.
constexpr std::string_view ours = "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11";
constexpr std::string_view expired = "65CAD28E0ABB4B8B49596C24A3EEB5778E7ED8BB";
constexpr std::string_view other = "FE582AF9F4CB24C404B1FAC2B35E90F14361B772";
const SigningKey trusted[] = {{ours, ours, 0}};
const SigningKey carried[] = {{ours, ours, 0}, {expired, expired, 1685620800}};

const std::string date_line = "Tue Dec  5 00:00:00 UTC 2023\n";
const std::string decrypted_start =
    "[GNUPG:] ENC_TO 62A745FF6C0CF620 18 0\n"
    "[GNUPG:] DECRYPTION_KEY 33BAA842E68030B316F6575A62A745FF6C0CF620 FB53C5D3E1DBE0C5B80D2CB15296DB53FFA1868E -\n"
    "[GNUPG:] BEGIN_DECRYPTION\n"
    "[GNUPG:] DECRYPTION_INFO 2 9 0\n"
    "[GNUPG:] PLAINTEXT 62 1701734400 \n"
    "[GNUPG:] PLAINTEXT_LENGTH 143\n";
const std::string decrypted_end = "[GNUPG:] DECRYPTION_OKAY\n[GNUPG:] GOODMDC\n[GNUPG:] END_DECRYPTION\n";

std::string validsig(std::string_view signer, std::string_view primary) {
  return "[GNUPG:] VALIDSIG " + std::string(signer) + " 2023-12-05 1701734400 0 4 0 22 10 00 " +
         std::string(primary) + "\n";
}
std::string good_by(std::string_view fingerprint, std::string_view user_id = "KR250 test package signer") {
  const std::string key_id(fingerprint.substr(24));
  return "[GNUPG:] NEWSIG\n[GNUPG:] SIG_ID zZ7ZlBD6j7KbO9/EbcazkcZnOa8 2023-12-05 1701734400\n[GNUPG:] GOODSIG " +
         key_id + " " + std::string(user_id) + "\n" + validsig(fingerprint, fingerprint) +
         "[GNUPG:] TRUST_UNDEFINED 0 pgp\n";
}
std::string unknown_key(std::string_view issuer) {
  return "[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG " + std::string(issuer.substr(24)) + " 22 10 00 1701734400 9 " +
         std::string(issuer) + "\n[GNUPG:] NO_PUBKEY " + std::string(issuer.substr(24)) + "\n";
}
const std::string good = good_by(ours);
const std::string bad = "[GNUPG:] NEWSIG\n[GNUPG:] BADSIG DCC1A5B37EE4BA11 KR250 test package signer\n";
const std::string expired_key =
    "[GNUPG:] NEWSIG\n[GNUPG:] KEYEXPIRED 1685620800\n[GNUPG:] SIG_ID Z5EZ1v 2023-03-01 1677628800\n"
    "[GNUPG:] EXPKEYSIG DCC1A5B37EE4BA11 KR250 test package signer\n" +
    validsig(ours, ours);
const std::string revoked_key =
    "[GNUPG:] NEWSIG\n[GNUPG:] SIG_ID na88Dw 2023-03-01 1677628800\n"
    "[GNUPG:] REVKEYSIG DCC1A5B37EE4BA11 KR250 test package signer\n" +
    validsig(ours, ours) + "[GNUPG:] KEYREVOKED\n";
const std::string no_secret_key =
    "[GNUPG:] ENC_TO 38C179A6F0D1A8D0 18 0\n[GNUPG:] NO_SECKEY 38C179A6F0D1A8D0\n[GNUPG:] BEGIN_DECRYPTION\n"
    "[GNUPG:] DECRYPTION_FAILED\n[GNUPG:] END_DECRYPTION\n";
const std::string damaged = "[GNUPG:] NODATA 1\n[GNUPG:] NODATA 2\n[GNUPG:] FAILURE decrypt 4294967295\n";
const std::string truncated = decrypted_start + "[GNUPG:] DECRYPTION_FAILED\n[GNUPG:] END_DECRYPTION\n";

// Feeds `text` to a reader a few bytes at a time, as the channel brings it.
GpgStatusReader read(const std::string& text) {
  GpgStatusReader reader(trusted, carried);
  for (std::size_t i = 0; i < text.size(); i += 7) {
    const std::string piece = text.substr(i, 7);
    reader.feed(std::as_bytes(std::span(piece.data(), piece.size())));
  }
  return reader;
}

TEST(UnpackVerdict, OnlyAGoodSignatureByATrustedKeyCounts) {
  struct Case {
    const char* name;
    std::string stdout_text;
    ProcessEnd end;
    bool allow_unsigned;
    const char* refused;      // the PackageRefused reason, or nullptr
    std::string_view key;     // the key it names
    const char* failed;       // the CommandFailed outcome, or nullptr (with refused nullptr: success)
    bool unpacked = false;
  };
  const Case cases[] = {
      {"good", date_line + decrypted_start + good + decrypted_end, status(0), false, nullptr, "", nullptr},
      {"good, signed only", date_line + good, status(0), false, nullptr, "", nullptr},
      {"good, then tar failed", date_line + decrypted_start + good + decrypted_end, status(2), false, nullptr, "",
       "exit status 2"},
      {"bad", date_line + decrypted_start + bad + decrypted_end, status(1), false, "bad signature",
       "DCC1A5B37EE4BA11", nullptr},
      {"bad, unsigned allowed", date_line + bad, status(1), true, "bad signature", "DCC1A5B37EE4BA11", nullptr},
      {"unknown key", date_line + decrypted_start + unknown_key(other) + decrypted_end, status(2), false,
       "signed by another key", other, nullptr},
      {"unknown key, unsigned allowed", date_line + decrypted_start + unknown_key(other) + decrypted_end, status(2),
       true, "signed by another key", other, nullptr},
      {"key file's key not imported", date_line + decrypted_start + unknown_key(ours) + decrypted_end, status(2),
       false, "signing key not imported", ours, nullptr},
      {"key file's key not imported, named by key ID",
       date_line + "[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG DCC1A5B37EE4BA11 22 10 00 1701734400 9 -\n", status(2), false,
       "signing key not imported", "DCC1A5B37EE4BA11", nullptr},
      {"no signature", date_line + decrypted_start + decrypted_end, status(3), false, "no signature", "", nullptr},
      {"no signature, unsigned allowed", date_line + decrypted_start + decrypted_end, status(0), true, nullptr, "",
       nullptr},
      {"neither signed nor encrypted, unsigned allowed", date_line + "[GNUPG:] PLAINTEXT 62 1701734400 \n", status(3),
       true, "no signature", "", nullptr},
      {"expired key", date_line + decrypted_start + expired_key + decrypted_end, status(3), false,
       "signed by an expired key", "DCC1A5B37EE4BA11", nullptr},
      {"key file's key expired by the workstation's clock", date_line + decrypted_start + good_by(expired) + decrypted_end,
       status(3), false, "signed by an expired key", expired, nullptr},
      {"revoked key", date_line + decrypted_start + revoked_key + decrypted_end, status(3), false,
       "signed by a revoked key", "DCC1A5B37EE4BA11", nullptr},
      {"good signature by a key in the device's keyring", date_line + good_by(other) + decrypted_end, status(3), false,
       "signed by another key", other, nullptr},
      {"no secret key", date_line + no_secret_key, status(2), false, "not encrypted for this device",
       "38C179A6F0D1A8D0", nullptr},
      {"damaged", date_line + damaged, status(2), false, "damaged package", "", nullptr},
      {"truncated", date_line + truncated, status(2), false, "damaged package", "", nullptr},
      {"several signatures, one good, one by an unknown key",
       date_line + decrypted_start + good + unknown_key(other) + decrypted_end, status(2), false,
       "also signed by another key", other, nullptr},
      {"several signatures, both good", date_line + decrypted_start + good + good_by(other) + decrypted_end, status(0),
       false, nullptr, "", nullptr},
      {"several signatures, one good, one bad", date_line + decrypted_start + good + bad + decrypted_end, status(1),
       false, "bad signature", "DCC1A5B37EE4BA11", nullptr},
      // A user ID is text of the signer's choosing: on a line of its own
      // kind it counts for nothing.
      {"trusted VALIDSIG inside another key's user ID",
       date_line + good_by(other, "x VALIDSIG " + std::string(ours) + " 0 " + std::string(ours)) + decrypted_end,
       status(3), false,
       "signed by another key", other, nullptr},
      {"a user ID longer than a kept line",
       date_line + good_by(ours, std::string(5000, 'u') + " SIG x") + decrypted_end, status(0), false, nullptr, "",
       nullptr},
      {"the clock could not be set", "date: invalid date\n", status(1), false, nullptr, "", "exit status 1"},
      {"the device unpacked it unsigned", date_line + decrypted_start + decrypted_end, status(0), false,
       "no signature", "", nullptr, true},
      {"the device unpacked it and said nothing", date_line, status(0), false, "no good signature by a trusted key",
       "", nullptr, true},
      {"killed", date_line + decrypted_start + good, {std::nullopt, "KILL"}, false, nullptr, "",
       "killed by signal KILL"},
  };
  for (const Case& c : cases) {
    const GpgStatusReader reader = read(c.stdout_text);
    const auto verdict = unpack_verdict(reader, c.end, "gpg: tail", c.allow_unsigned, "192.0.2.10");
    if (c.refused == nullptr && c.failed == nullptr) {
      EXPECT_TRUE(verdict.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(verdict.has_value()) << c.name;
    if (c.failed != nullptr) {
      const auto* failed = verdict.error().get<CommandFailed>();
      ASSERT_NE(failed, nullptr) << c.name;
      EXPECT_EQ(failed->outcome, c.failed) << c.name;
      EXPECT_EQ(failed->command, "unpack command") << c.name;
      continue;
    }
    const auto* refused = verdict.error().get<PackageRefused>();
    ASSERT_NE(refused, nullptr) << c.name;
    EXPECT_EQ(refused->reason, c.refused) << c.name;
    EXPECT_EQ(refused->key, c.key) << c.name;
    EXPECT_EQ(refused->trusted, ours) << c.name;
    EXPECT_EQ(refused->stderr_tail, "gpg: tail") << c.name;
    EXPECT_EQ(refused->unpacked, c.unpacked) << c.name;
  }
}

TEST(GuardVerdict, OnlyTheGuardsStatusWithItsLineIsAnotherRunsHold) {
  const std::string told =
      "kr250-update: another update holds this device: taken at uptime 812 s by 192.0.2.10, expires at uptime "
      "8192 s, in 7362 s";
  struct Case {
    const char* name;
    ProcessEnd end;
    std::string stderr_tail;
    const char* lock;  // the DeviceBusy's lock, or nullptr: the unpack verdict's to judge
  };
  const Case cases[] = {
      {"guard held", status(75), told,
       "/tmp/kr250-update.guard on the device, taken at uptime 812 s by 192.0.2.10, expires at uptime 8192 s, in "
       "7362 s"},
      {"guard held, a line before it", status(75), "sh: 1: warning\n" + told,
       "/tmp/kr250-update.guard on the device, taken at uptime 812 s by 192.0.2.10, expires at uptime 8192 s, in "
       "7362 s"},
      {"guard held, told otherwise", status(75), "kr250-update: another update is at work", nullptr},
      {"status 75 without the line", status(75), "0-Install.sh: temporary failure", nullptr},
      {"the line quoted in another line", status(75), "gpg: " + told, nullptr},
      {"the line, another status", status(2), told, nullptr},
      {"the line, a signal", signal("KILL"), told, nullptr},
      {"success", status(0), "", nullptr},
  };
  for (const Case& c : cases) {
    const auto verdict = guard_verdict(c.end, c.stderr_tail, "192.0.2.10");
    if (c.lock == nullptr) {
      EXPECT_TRUE(verdict.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(verdict.has_value()) << c.name;
    EXPECT_EQ(verdict.error().address, "192.0.2.10") << c.name;
    EXPECT_EQ(verdict.error().lock, c.lock) << c.name;
  }
  // The unpack's verdict tells the guard before anything gpg said.
  const auto held = unpack_verdict(read(""), status(75), told, false, "192.0.2.10");
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(std::get_if<DeviceBusy>(&held.error().record), nullptr);
  // Without the line, a status of 75 is the unpack command's failure as any other.
  const auto verdict = unpack_verdict(read(""), status(75), "0-Install.sh: temporary failure", false, "192.0.2.10");
  ASSERT_FALSE(verdict.has_value());
  const auto* failed = std::get_if<CommandFailed>(&verdict.error().record);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->outcome, "exit status 75");
}

TEST(UnpackVerdict, ALineIsKeptUpToItsLimit) {
  // However long a line is, the reader keeps no more of it than its limit,
  // and the line after it is read as usual.
  GpgStatusReader reader(trusted, carried);
  const std::string flood = "[GNUPG:] NOTATION_DATA " + std::string(1 << 20, 'x');
  const std::string text = flood + "\n" + good;
  reader.feed(std::as_bytes(std::span(text.data(), text.size())));
  EXPECT_TRUE(reader.verified());
}

}  // namespace
}  // namespace kr250
