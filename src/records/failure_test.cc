/*
 * Pins the text of the error records and the answers ErrorRecord gives about them. Tables of cases
 * pair a record with its exact expected line, so a change to a field's name, order or escaping
 * shows up as a failed comparison. Further tests check that the failed step stays out of the text,
 * and that code, time-out and message follow from the kind of record held.
 */
#include "records/failure.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

TEST(Render, EveryRecordShowsItsVariantAndFieldsOnOneLine) {
  HostKeyDigest expected{};
  HostKeyDigest presented{};
  // One differing byte tells the two digests apart, so swapping expected and presented would fail.
  // In Base64 the byte 00000001 splits into 000000 and 01 padded by the next byte's zeros, hence
  // "AQ" where the other digest has "AA".
  presented[0] = 1;
  struct Case {
    const char* name;
    ErrorRecord record;
    std::string text;
  };
  const Case cases[] = {
      {"ssh error", SshError{-18, "Authentication failed (username/password)"},
       R"r(SshError { code: -18, msg: "Authentication failed (username/password)" })r"},
      {"unlisted", unlisted_ssh_error(),
       R"r(SshError { code: -2147483648, msg: "no other error listed" })r"},
      {"os error", IoError{IoError::Os{2, ErrorKind::not_found, "No such file or directory"}},
       R"r(IoError::Os { code: 2, kind: NotFound, message: "No such file or directory" })r"},
      {"wrapped", IoError{IoError::Wrapped{ErrorKind::other, "Timed out \"waiting\""}},
       R"r(IoError::Wrapped { kind: Other, error: "Timed out \"waiting\"" })r"},
      {"fixed", fixed_io_error(ErrorKind::invalid_data, "stream did not contain valid UTF-8"),
       R"r(IoError::Fixed { kind: InvalidData, message: "stream did not contain valid UTF-8" })r"},
      {"host key", HostKeyMismatch{expected, presented, "ecdsa-sha2-nistp256"},
       R"r(HostKeyMismatch { expected: "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", )r"
       R"r(presented: "SHA256:AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", key_type: "ecdsa-sha2-nistp256" })r"},
      {"no digest", HostKeyMismatch{expected, std::nullopt, ""},
       R"r(HostKeyMismatch { expected: "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", )r"
       R"r(presented: "<no digest from libssh2>", key_type: "<unknown>" })r"},
      {"setting", SettingError{"password", "is not set"},
       R"r(SettingError { setting: "password", problem: "is not set" })r"},
      {"sink", ScpSinkError{"/tmp/pk.txt", 1, "scp: /tmp/pk.txt: No space left on device"},
       R"r(ScpSinkError { path: "/tmp/pk.txt", status: 1, message: "scp: /tmp/pk.txt: No space left on device" })r"},
      {"command with escapes",
       CommandFailed{"unpack command", "exit status 2", "gpg: \\x\tdecrypt failed\nsecond\r\x01\x7f"},
       R"r(CommandFailed { command: "unpack command", outcome: "exit status 2", )r"
       R"r(stderr_tail: "gpg: \\x\tdecrypt failed\nsecond\r\u{1}\u{7f}" })r"},
      {"package refused",
       PackageRefused{"signed by another key", "FE582AF9F4CB24C404B1FAC2B35E90F14361B772",
                      "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11", "gpg: Can't check signature: No public key"},
       R"r(PackageRefused { reason: "signed by another key", key: "FE582AF9F4CB24C404B1FAC2B35E90F14361B772", )r"
       R"r(trusted: "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11", stderr_tail: "gpg: Can't check signature: No public key" })r"},
      {"keys expired", SigningKeysExpired{"1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11", "2026-06-01"},
       R"r(SigningKeysExpired { keys: "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11", expired: "2026-06-01" })r"},
      {"device busy", DeviceBusy{"192.168.1.20", "/run/lock/kr250-update.192.168.1.20.lock"},
       R"r(DeviceBusy { address: "192.168.1.20", lock: "/run/lock/kr250-update.192.168.1.20.lock" })r"},
  };
  // A mismatch doesn't stop the loop, so one run reports each failing case by its name.
  for (const Case& c : cases) EXPECT_EQ(render(c.record), c.text) << c.name;
}

TEST(Render, TheStepThatFailedIsNotShown) {
  const ErrorRecord error(SshError{-21, "Channel open failure"}, step::OpeningChannel{});
  EXPECT_EQ(render(error), R"r(SshError { code: -21, msg: "Channel open failure" })r");
  // Here the step is set afterwards through failed_at, above through the constructor; neither way
  // may change the text. The install phase also shows that no package figures appear outside a
  // transfer.
  EXPECT_EQ(render(failed_at(ConnectionLost{RunPhase::install, LossCause::closed, 1}, step::ClosingCommand{})),
            R"r(ConnectionLost { phase: "install command", cause: "closed", silent_s: 1 })r");
}

TEST(ErrorRecord, TellsTheCodeTheTimeOutAndTheTextItQuotes) {
  struct Case {
    const char* name;
    ErrorRecord error;
    int ssh_code;
    bool timed_out;
    std::string message;
  };
  // The time-out is told by the record's kind, not by its number or wording. A code of 0 marks a
  // record that isn't an SshError. The lost connection has no short form, so its message is the
  // whole rendering.
  const Case cases[] = {
      {"ssh error", SshError{-21, "Channel open failure"}, -21, false, "Channel open failure"},
      {"timed out", IoError{IoError::Os{110, ErrorKind::timed_out, "Connection timed out"}}, 0, true,
       "Connection timed out (os error 110)"},
      {"wrapped", IoError{IoError::Wrapped{ErrorKind::other, "socket disconnected"}}, 0, false, "socket disconnected"},
      {"lost", ConnectionLost{RunPhase::unpack, LossCause::reset, 0}, 0, false,
       R"r(ConnectionLost { phase: "unpack command", cause: "reset", silent_s: 0 })r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.ssh_code(), c.ssh_code) << c.name;
    EXPECT_EQ(c.error.timed_out(), c.timed_out) << c.name;
    EXPECT_EQ(c.error.message(), c.message) << c.name;
  }
}

TEST(Render, ShortFormOfAnOsErrorIsTextAndNumber) {
  // The kind is left out of the short form, unlike in the full rendering, which names it.
  EXPECT_EQ(render_short(IoError{IoError::Os{32, ErrorKind::uncategorized, "Broken pipe"}}),
            "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace kr250
