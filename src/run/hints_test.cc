/*
 * Checks the advice an operator gets after a failure: each test builds an error record, hands it
 * to hint_for together with a DeviceState, and examines the returned string. Most tests search for
 * phrases that must or must not occur, so the words around them are free to change; StepHint
 * compares whole strings, and there one changed word fails a row. Records that carry their own
 * advice are mostly passed with DeviceState::untouched, since their text has to come from the
 * record. Failures of a step have that step attached to the error, and the state then helps to
 * choose the text.
 */
#include "run/hints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/setting_error_test.h"
#include "settings/settings.h"

namespace kr250 {
namespace {

// A digest in the form ssh-keygen prints: hash name, colon, base64 without padding. It must stay
// parseable, because the test that uses it dereferences the parse result without a check.
constexpr std::string_view openssh_text = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
// Fills the key field of the package and expired-key records. No expectation searches a hint for
// it.
constexpr std::string_view ours = "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11";

// The file paths and the ssh-keyscan type in the hint must follow the key type the device
// presented. A hint with fixed ECDSA paths would pass the first row and fail the other two.
TEST(HostKeyMismatch, HintSaysHowToReadTheDigestWithOpensshAndDropbear) {
  // Stands for both digests of the record, so the two are equal here. The expectations depend on
  // the key type alone.
  const HostKeyDigest other = *parse_host_key_digest(openssh_text);
  struct Case {
    std::string_view key_type, openssh_file, dropbear_file, keyscan, usual_other;
  };
  // The usual_other column never offers the presented type as its own alternative: an Ed25519 key
  // points to ECDSA or RSA, while ECDSA and RSA both point to Ed25519.
  const Case cases[] = {
      {"ecdsa-sha2-nistp256", "/etc/ssh/ssh_host_ecdsa_key.pub", "/etc/dropbear/dropbear_ecdsa_host_key",
       "ssh-keyscan -t ecdsa", "its Ed25519 key"},
      {"ssh-ed25519", "/etc/ssh/ssh_host_ed25519_key.pub", "/etc/dropbear/dropbear_ed25519_host_key",
       "ssh-keyscan -t ed25519", "its ECDSA or RSA key"},
      {"ssh-rsa", "/etc/ssh/ssh_host_rsa_key.pub", "/etc/dropbear/dropbear_rsa_host_key", "ssh-keyscan -t rsa",
       "its Ed25519 key"},
  };
  for (const Case& c : cases) {
    const std::string hint = hint_for(HostKeyMismatch{other, other, std::string(c.key_type)}, DeviceState::untouched);
    EXPECT_NE(hint.find("ssh-keygen -lf " + std::string(c.openssh_file)), std::string::npos) << hint;
    EXPECT_NE(hint.find("dropbearkey -y -f " + std::string(c.dropbear_file)), std::string::npos) << hint;
    EXPECT_NE(hint.find("host_key_sha256"), std::string::npos) << hint;
    EXPECT_NE(hint.find(c.keyscan), std::string::npos) << hint;
    // The presented key type and the usual cause come before the impostor warning.
    const auto presented = hint.find("the device presented its " + std::string(c.key_type) + " host key");
    const auto usual = hint.find("The usual cause is a digest of another of the device's host keys, such as " +
                                 std::string(c.usual_other));
    const auto impostor = hint.find("another machine is answering");
    // These three must stop the test before the order is compared. npos is the largest size_t, so
    // a missing impostor warning would otherwise satisfy usual < impostor.
    ASSERT_NE(presented, std::string::npos) << hint;
    ASSERT_NE(usual, std::string::npos) << hint;
    ASSERT_NE(impostor, std::string::npos) << hint;
    EXPECT_TRUE(presented < usual && usual < impostor) << hint;
  }
}

// What this build accepts, one list for each kind of algorithm. Both handshake tests attach it to
// the step: the first expects every list in the hint, the second expects no mention of algorithms.
const SupportedAlgorithms supported{"ecdsa-sha2-nistp256, rsa-sha2-512", "curve25519-sha256",
                                    "chacha20-poly1305@openssh.com", "hmac-sha2-256-etm@openssh.com"};

// A failed key exchange means that the device answered, so advice about the network would send the
// operator the wrong way. Hence the checks that certain words are absent.
TEST(HandshakeHint, KeyExchangeFailureNamesWhatThisBuildTakesNotTheNetwork) {
  const std::string hint =
      hint_for(ErrorRecord(SshError{LIBSSH2_ERROR_KEX_FAILURE, "x"}, step::Handshaking{supported}), DeviceState::untouched);
  EXPECT_NE(hint.find("share no host key, key exchange, cipher or MAC algorithm"), std::string::npos) << hint;
  // Each list has to appear verbatim, separators included: "ecdsa-sha2-nistp256, rsa-sha2-512" is
  // searched as one string, so a hint that joined the names differently would fail.
  for (const std::string& list : {supported.host_keys, supported.key_exchanges, supported.ciphers, supported.macs}) {
    EXPECT_NE(hint.find(list), std::string::npos) << list << " in " << hint;
  }
  EXPECT_EQ(hint.find("reachable"), std::string::npos) << hint;
  // The device is there: what it holds is not told.
  EXPECT_EQ(hint.find("nothing was sent"), std::string::npos) << hint;
}

// The counterpart of the key exchange test: step, lists and device state are the same and only the
// libssh2 code differs. The hint must therefore be chosen by the code, not by the presence of the
// algorithm lists.
TEST(HandshakeHint, OtherHandshakeFailuresPointAtTheConnection) {
  // no banner in time, not an SSH server, the line cut
  for (const int rc : {LIBSSH2_ERROR_TIMEOUT, LIBSSH2_ERROR_BANNER_RECV, LIBSSH2_ERROR_SOCKET_DISCONNECT}) {
    const std::string hint = hint_for(ErrorRecord(SshError{rc, "x"}, step::Handshaking{supported}), DeviceState::untouched);
    EXPECT_NE(hint.find("reachable"), std::string::npos) << rc << ": " << hint;
    EXPECT_EQ(hint.find("algorithm"), std::string::npos) << rc << ": " << hint;
  }
}

// The wording depends on two things: the kind of the error, and whether the address was a name
// that had to be looked up. A failed look-up gets its own advice, to set an IP address instead.
TEST(ConnectHint, NamesWhatWasTriedAndWhatTheErrorSaysOfTheDevice) {
  using std::chrono::seconds;
  // Made by kind, so that the test holds on every platform's numbering.
  const auto os_error = [](ErrorKind kind) { return IoError{IoError::Os{1, kind, "text"}}; };
  const IoError refused = os_error(ErrorKind::connection_refused);
  struct Case {
    const char* name;
    std::string address;
    IoError error;
    bool looked_up;
    std::vector<std::string> addresses;
    std::vector<std::string_view> parts;
  };
  // The IPv6 row goes in as "[fd25:250::2]" but expects "fd25:250::2 port 22", so the brackets
  // must be gone from the text: with the closing one left in, the phrase would not match.
  const Case cases[] = {
      {"refused", "192.168.1.20", refused, false, {},
       {"192.168.1.20 port 22 refused the connection", "no SSH server listens", "device_address (KR250_DEVICE_ADDRESS"}},
      {"timed out", "192.168.1.20", os_error(ErrorKind::timed_out), false, {},
       {"nothing answered at 192.168.1.20 port 22 within the connect time-out (7 s)", "switched on"}},
      {"unreachable", "[fd25:250::2]", os_error(ErrorKind::host_unreachable), false, {},
       {"fd25:250::2 port 22 cannot be reached from this workstation", "switched on"}},
      {"a name, each address refused", "kr250.local", refused, true, {"::1", "192.0.2.10"},
       {"kr250.local port 22 (kr250.local is ::1 and 192.0.2.10, tried in that order; the error is the last one's) "
        "refused the connection"}},
      {"a name of one address", "kr250.local", os_error(ErrorKind::timed_out), true, {"192.0.2.10"},
       {"nothing answered at kr250.local port 22 (kr250.local is 192.0.2.10) within"}},
      {"a name not found", "kr250.local",
       IoError{IoError::Wrapped{ErrorKind::uncategorized, "failed to look up address information: Name or service not known"}},
       true, {},
       {"the name kr250.local could not be looked up", "set device_address (KR250_DEVICE_ADDRESS or kr250-update.conf) "
                                                       "to the device's IP address"}},
  };
  for (const Case& c : cases) {
    // Port 22 and the seven seconds are the same for every row, which is why the expected phrases
    // can spell out "port 22" and "(7 s)".
    const ErrorRecord error(c.error, step::Connecting{c.address, 22, seconds(7), c.looked_up, c.addresses});
    const std::string hint = hint_for(error, DeviceState::untouched);
    for (const std::string_view part : c.parts) EXPECT_NE(hint.find(part), std::string::npos) << c.name << ": " << hint;
  }
}

// Every hint that a step's failure gets from what the device holds, whole:
// the operator reads it to decide whether to run the update again.
TEST(StepHint, SaysWhatTheDeviceHoldsAtThatStep) {
  // One time-out serves many rows, which shows that the step picks the text: at the handshake it
  // yields the reachability advice, at the closing of a command it tells what the device holds,
  // and with no step attached it yields an empty hint.
  const ErrorRecord timed_out = IoError{IoError::Wrapped{ErrorKind::timed_out, "x"}};
  // Contrast with the time-out at the same step: with the state unpacked, a refused channel is
  // explained to the operator, while a channel whose opening timed out gets no hint.
  const ErrorRecord refused_channel = SshError{LIBSSH2_ERROR_CHANNEL_FAILURE, "Channel open failure"};
  // Takes both arguments by value, so the const records above are copied for each row and stay
  // usable for the next.
  const auto at = [](ErrorRecord error, FailedStep step) { return failed_at(std::move(error), std::move(step)); };
  // Common start of the handshake rows. The state decides the ending: untouched tells the operator
  // to run the update again, checking to run the check again.
  const std::string unreachable =
      "check that the device is switched on and reachable from this workstation on TCP port 22, and that "
      "device_address (KR250_DEVICE_ADDRESS or kr250-update.conf) is the device's address";
  const std::string left = "the device did not complete the log-in (it stopped answering, or closed the connection)";
  // The complete hint for a refused password, even with the package already on the device: nothing
  // is added about what it holds. Step::LoggingIn{true} appends the advice on quotes. A connection
  // cut at the same step gets the text in `left` instead.
  const std::string password =
      "the device refused the password for root: check the password setting (KR250_PASSWORD or password in "
      "kr250-update.conf)";
  struct Case {
    const char* name;
    ErrorRecord error;
    // What the device held when the step began, not after it. In "unpack's channel not closed" the
    // state is still package_sent, yet the hint must say that the package is unpacked, because the
    // command succeeded before its channel failed to close. When a channel is refused, the state
    // itself is what the hint reports.
    DeviceState state;
    // The whole expected text. Empty means that there must be no hint: a package that is not found
    // gets advice, one that may not be read gets none.
    std::string hint;
  };
  // Rows with the same error and step but different states belong together. A refused channel has
  // no hint while an update is untouched, but has one during a check and after each later stage,
  // ending with a release that is installed on a device not yet rebooted. A row for a new state or
  // step should be set against its neighbours in the same way.
  const Case cases[] = {
      {"package missing", at(IoError{IoError::Os{2, ErrorKind::not_found, "No such file or directory"}},
                             step::OpeningPackage{}),
       DeviceState::untouched,
       "put the release package WebserverKR250.tar.gz.gpg into the working directory and run the update from there"},
      {"package unreadable", at(IoError{IoError::Os{13, ErrorKind::permission_denied, "Permission denied"}},
                                step::OpeningPackage{}),
       DeviceState::untouched, ""},
      {"lock is a link", at(IoError{IoError::Os{40, ErrorKind::uncategorized, "Too many levels of symbolic links"}},
                            step::TakingLock{"lock file for the device, /run/lock/x.lock", LockTrouble::symbolic_link}),
       DeviceState::untouched,
       "the workstation's lock file for the device, /run/lock/x.lock, is a symbolic link: remove it, then run again"},
      {"mutex not taken", at(IoError{IoError::Os{5, ErrorKind::permission_denied, "x"}},
                             step::TakingLock{"lock for the device, the mutex Global\\x", LockTrouble::not_taken}),
       DeviceState::untouched, "the workstation's lock for the device, the mutex Global\\x, could not be taken"},
      {"transfer's handshake, device gone", at(timed_out, step::Handshaking{}), DeviceState::untouched,
       unreachable + ": nothing was sent and nothing ran on it; run the update again once it answers"},
      {"installation's log-in cut", at(SshError{LIBSSH2_ERROR_SOCKET_RECV, "x"}, step::LoggingIn{}),
       DeviceState::package_sent, left + ": the package is on it, but nothing ran; run the update again once it answers"},
      {"check's handshake, device gone", at(timed_out, step::Handshaking{}), DeviceState::checking,
       unreachable + ": nothing was sent and nothing ran on it; run the check again once it answers"},
      {"password refused", at(SshError{LIBSSH2_ERROR_AUTHENTICATION_FAILED, "x"}, step::LoggingIn{}),
       DeviceState::package_sent, password},
      {"password refused, in quotes", at(SshError{LIBSSH2_ERROR_AUTHENTICATION_FAILED, "x"}, step::LoggingIn{true}),
       DeviceState::untouched,
       password + "; the password setting begins and ends with a quote, and the quotes were sent as part of it: write "
                  "it without them unless they belong to the password"},
      {"transfer's channel refused", at(refused_channel, step::OpeningChannel{}), DeviceState::untouched, ""},
      {"check's channel refused", at(refused_channel, step::OpeningChannel{}), DeviceState::checking,
       "the device refused a session channel, which an update needs for each file and each command; check its SSH "
       "server's session limits before the update"},
      {"unpack's channel refused", at(refused_channel, step::OpeningChannel{}), DeviceState::package_sent,
       "the device refused a session channel: nothing ran on it; check its SSH server's session limits and run the "
       "update again"},
      {"install's channel refused", at(refused_channel, step::OpeningChannel{}), DeviceState::unpacked,
       "the device refused a session channel after the unpack command: the package is unpacked on the device but "
       "not installed; run the update again"},
      {"reboot's channel refused", at(refused_channel, step::OpeningChannel{}), DeviceState::installed,
       "the device refused a session channel after the install command: the release is installed but the device "
       "was not rebooted; reboot it, or run the update again"},
      {"a channel's opening timed out", at(timed_out, step::OpeningChannel{}), DeviceState::unpacked, ""},
      {"check's channel not closed", at(timed_out, step::ClosingChannel{}), DeviceState::checking,
       "nothing was sent to the device and nothing ran on it; check that it answers, then run the check again"},
      {"an upload not closed", at(timed_out, step::ClosingChannel{}), DeviceState::untouched, ""},
      {"unpack's channel not closed", at(timed_out, step::ClosingCommand{}), DeviceState::package_sent,
       "the unpack command succeeded, but its channel could not be closed: the package is unpacked on the device "
       "but not installed; run the update again"},
      {"install's channel not closed", at(timed_out, step::ClosingCommand{}), DeviceState::unpacked,
       "the install command succeeded, but its channel could not be closed: the release is installed but the "
       "device was not rebooted; reboot it, or run the update again"},
      {"a record's own hint wins", at(ConnectionLost{RunPhase::unpack, LossCause::reset, 0}, step::ClosingCommand{}),
       DeviceState::package_sent, hint_for(ConnectionLost{RunPhase::unpack, LossCause::reset, 0}, DeviceState::untouched)},
      {"no step of note", timed_out, DeviceState::unpacked, ""},
  };
  // For "a record's own hint wins" the expected text comes from hint_for itself, called without a
  // step and with another state. That row proves that neither of them alters a lost connection's
  // hint; the words themselves are checked in the ConnectionLost test.
  for (const Case& c : cases) EXPECT_EQ(hint_for(c.error, c.state), c.hint) << c.name;
}

// The operator may use the environment or the file, so both must be named. The variable is the
// setting's name in capitals after KR250_: host_key_sha256 becomes KR250_HOST_KEY_SHA256.
TEST(SettingError, HintNamesBothWaysToGiveASetting) {
  const std::string hint = hint_for(SettingError{"host_key_sha256", "is not set"}, DeviceState::untouched);
  EXPECT_NE(hint.find("KR250_HOST_KEY_SHA256"), std::string::npos) << hint;
  EXPECT_NE(hint.find("kr250-update.conf"), std::string::npos) << hint;
}

TEST(SettingError, DigestHintSaysHowToReadItOnTheDevice) {
  // A missing digest and a malformed one need the same instructions, so the advice must depend on
  // the setting's name and not on the wording of the problem.
  for (const char* problem : {"is not set", "a hex digest must have 64 hex digits"}) {
    const std::string hint = hint_for(SettingError{"host_key_sha256", problem}, DeviceState::untouched);
    // The record holds a setting and a problem but no key type, unlike a host key mismatch, so the
    // ECDSA files are expected for both problems.
    EXPECT_NE(hint.find("ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub"), std::string::npos) << hint;
    EXPECT_NE(hint.find("dropbearkey -y -f /etc/dropbear/dropbear_ecdsa_host_key"), std::string::npos)
        << hint;
  }
  // The instructions for reading a digest belong to host_key_sha256 alone; another unset setting
  // must not bring them up.
  const std::string other = hint_for(SettingError{"password", "is not set"}, DeviceState::untouched);
  EXPECT_EQ(other.find("dropbearkey"), std::string::npos) << other;
}

TEST(SettingError, SeveralProblemsShareOneHint) {
  // One record with several problems in it. The unset settings must be gathered into a single
  // sentence, with the names and their variables in the same order, rather than repeated one by
  // one.
  const SettingError found = several_setting_problems();
  const std::string hint = hint_for(found, DeviceState::untouched);
  for (const char* part : {"give device_address and host_key_sha256 either as the environment variables "
                           "KR250_DEVICE_ADDRESS and KR250_HOST_KEY_SHA256 or as lines `key = ...` in kr250-update.conf",
                           "ssh-keygen -lf /etc/ssh/ssh_host_ecdsa_key.pub", "fix kr250-update.conf: each line is",
                           "check_only", "only its owner may read it when it holds the password"}) {
    EXPECT_NE(hint.find(part), std::string::npos) << part << " in " << hint;
  }
  // However many problems were found, the hint has to stay on one line.
  EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
}

// Guards against a hint that echoes the settings file, since the hint is shown to the operator and
// may end up in a log or on a shared screen.
TEST(SettingError, HintNamesSettingsNeverTheirValues) {
  constexpr std::string_view secret = "s3cr3t-Pa55";
  // Puts the secret in three places: as the password, inside an invalid digest ("xs3cr3t-Pa55"),
  // and as the name of a setting. The last matters because a hint that quoted an unknown name
  // would reveal a password typed on the wrong side of the equals sign.
  const std::string file = "device_address = 192.168.1.20\npassword = " + std::string(secret) +
                           "\nhost_key_sha256 = x" + std::string(secret) + "\n" + std::string(secret) + " = 1\n";
  // The look-up finds no variable at all, so the result depends on the file text alone and not on
  // the environment of whoever runs the test.
  const auto s = parse_settings(file, [](const char*) { return std::optional<std::string>(); });
  // Has to stop the test on failure, since s.error() may be read only when there is no value.
  ASSERT_FALSE(s.has_value());
  const std::string hint = hint_for(s.error(), DeviceState::untouched);
  // Without this, an empty hint would pass the search for the secret below and prove nothing.
  EXPECT_NE(hint.find("host_key_sha256"), std::string::npos) << hint;
  EXPECT_EQ(hint.find(secret), std::string::npos) << hint;
}

// The state passed is untouched in every row, although a command has run. What the device holds
// must therefore be worked out from the record: which command it was and how it ended.
TEST(CommandFailedHint, TellsWhatTheDeviceHolds) {
  struct Case {
    const char* name;
    CommandFailed failure;
    std::vector<std::string> says;
  };
  // The fourth member is set in the two rows whose channel closed early. With no exit status the
  // command may still be working on the device, so those hints must say so, while the rows with an
  // exit status speak of a finished command.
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
    const std::string hint = hint_for(c.failure, DeviceState::untouched);
    for (const std::string& part : c.says) EXPECT_NE(hint.find(part), std::string::npos) << c.name << ": " << hint;
  }
}

TEST(PackageRefusedHint, SaysWhatToDoAndWhatTheDeviceHolds) {
  const struct {
    PackageReason cause;
    // Splits one reason into two hints: other_key alone suggests a different product or program,
    // but with this flag the signature by a known key is acknowledged and a program carrying both
    // keys is called for.
    bool also_trusted;
    // Turns the advice around for the same reason. An unsigned package that was not unpacked leads
    // to allow_unsigned_package = 1; one that was unpacked anyway leads to checking /home on the
    // device.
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
    // Only the reason and the two flags change between rows; the remaining fields are constant, so
    // any difference in the hint comes from those three.
    PackageRefused refused{"r", "", std::string(ours), "", row.cause, row.also_trusted, row.unpacked};
    const std::string hint = hint_for(refused, DeviceState::untouched);
    for (const std::string& part : row.says) {
      EXPECT_NE(hint.find(part), std::string::npos) << static_cast<int>(row.cause) << ": " << hint;
    }
    // Holds in both directions: "nothing was unpacked" must be there when unpacked is false and
    // absent when it is true. For the last row the search gives npos, the left side is true, and
    // it equals row.unpacked.
    EXPECT_EQ(hint.find("nothing was unpacked") == std::string::npos, row.unpacked) << hint;
  }
}

// The later the phase, the less is certain. A connection lost in the transfer means that nothing
// ran, and one lost in the unpack that the install did not start, so both allow another run. After
// a loss in the install the outcome is unknown, and the device has to be looked at first.
TEST(ConnectionLost, HintSaysWhatTheDeviceIsLeftWith) {
  struct Case {
    const char* name;
    // The last two numbers are the bytes sent and the total. They matter in the transfer row,
    // where 1024 and 4096 become "after 1024 of 4096 bytes"; the command phases leave them at
    // zero.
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
    const std::string hint = hint_for(c.lost, DeviceState::untouched);
    for (const std::string& words : c.hint_has) EXPECT_NE(hint.find(words), std::string::npos) << c.name << ": " << words;
  }
}

// Here the holder is a lock file on the workstation, so the run stopped before it contacted the
// device, and the hint can promise that nothing was sent.
TEST(DeviceBusy, HintSaysAnotherRunHoldsItAndNothingWasSent) {
  const DeviceBusy busy{"192.168.1.20", "/run/lock/kr250-update.192.168.1.20.lock"};
  const std::string hint = hint_for(busy, DeviceState::untouched);
  EXPECT_NE(hint.find("192.168.1.20 right now"), std::string::npos) << hint;
  EXPECT_NE(hint.find("this run sent nothing to the device"), std::string::npos) << hint;
}

// The same record type, but the device itself turned the run away after the package had arrived.
// The hint may no longer claim that nothing was sent, nor place the other run on this workstation.
TEST(DeviceBusy, TheDevicesGuardsHintSaysWhatRanAndHowTheDeviceIsFreed) {
  // The times in the holder text agree with each other: taken at 812 s and expiring at 8192 s
  // leaves 7380 s.
  const DeviceBusy busy{"192.168.1.20",
                        "/tmp/kr250-update.guard on the device, taken at uptime 812 s by 192.168.1.7, expires at "
                        "uptime 8192 s, in 7380 s"};
  const std::string hint = hint_for(busy, DeviceState::package_sent);
  // Checked as the start of the hint, not just somewhere in it: the operator should first read who
  // holds the device and that the clock, gpg and install steps did not run.
  EXPECT_TRUE(hint.starts_with("another update run (from another workstation, or one that was cut off from the "
                               "device) holds 192.168.1.20: the device refused this run before its clock, gpg or "
                               "install ran"))
      << hint;
  EXPECT_NE(hint.find("reboot the device"), std::string::npos) << hint;
  EXPECT_EQ(hint.find("on this workstation"), std::string::npos) << hint;
}

// The date is passed as text and must come back unchanged. The remedy is a newer release of the
// program, because the expired keys are the ones it carries, and no change on the device would
// help.
TEST(SigningKeysExpired, HintSaysNothingWasSentAndWhatToGet) {
  const std::string hint = hint_for(SigningKeysExpired{std::string(ours), "2026-06-01"}, DeviceState::untouched);
  EXPECT_NE(hint.find("the last on 2026-06-01"), std::string::npos) << hint;
  EXPECT_NE(hint.find("nothing was sent to the device"), std::string::npos) << hint;
  EXPECT_NE(hint.find("get a newer release of kr250-update"), std::string::npos) << hint;
}

}  // namespace
}  // namespace kr250
