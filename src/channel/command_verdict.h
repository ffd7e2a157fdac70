// The verdicts on how the device's commands ended: the unpack and the install
// command by their exit status, the reboot command by its own rules, and the
// unpack command also by what the device's gpg said of the package, read
// from its standard output.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/failure.h"
#include "records/remote_outcome.h"
#include "settings/signing_key.h"

namespace kr250 {

// How a command's process ended, as its channel's requests told: each is
// empty when the device sent no such request.
struct ProcessEnd {
  std::optional<int> exit_status;
  std::optional<std::string> exit_signal;  // the signal's name, "KILL" say
};

// The verdict on the unpack or install command (`command` names it) once
// the device closed its channel with the connection up: only an exit status
// of 0 is success; a signal, another status, or neither (the device's SSH
// server closed the channel while the command ran) fails it.
[[nodiscard]] std::expected<void, CommandFailed> command_verdict(std::string_view command, const ProcessEnd& end,
                                                                 std::string stderr_tail);

// The verdict on the reboot command once the device closed its channel with
// the connection up: a device that ended it by a signal or without an exit
// status is going down; an exit status of its own other than 0 means the
// command failed and the device did not reboot.
[[nodiscard]] std::expected<void, CommandFailed> reboot_verdict(const ProcessEnd& end, std::string stderr_tail);

// Reads gpg's status lines as they arrive, keeping only what the verdict
// needs: each line is judged on its own, a line is kept up to
// max_line_bytes (the rest of it is dropped), so memory stays bounded
// whatever the device prints. Lines that do not begin with "[GNUPG:] " (the
// clock's line) are skipped; a last line without a line feed is not read.
class GpgStatusReader {
 public:
  static constexpr std::size_t max_line_bytes = 1024;

  // `trusted`: the keys the unpack command trusts; `carried`: every signing
  // key of the key file, expired ones included.
  GpgStatusReader(std::span<const SigningKey> trusted, std::span<const SigningKey> carried);

  void feed(std::span<const std::byte> bytes);

  // A good signature by a trusted key: a GOODSIG line and then, within the
  // same signature, a VALIDSIG line that names a trusted signer and primary.
  [[nodiscard]] bool verified() const { return verified_; }
  // Any signature line at all (NEWSIG, GOODSIG, BADSIG, ERRSIG, ...).
  [[nodiscard]] bool signed_at_all() const { return signed_; }
  [[nodiscard]] bool decrypted() const { return decrypted_; }
  // Whether gpg wrote any status line.
  [[nodiscard]] bool any_status() const { return any_status_; }
  // The weightiest reason to refuse that the lines gave, and the key named
  // with it; none when they gave no reason.
  [[nodiscard]] PackageReason reason() const;
  [[nodiscard]] std::string_view reason_key() const;
  // The primary keys' fingerprints of the trusted keys, separated by blanks.
  [[nodiscard]] const std::string& trusted_text() const { return trusted_text_; }

 private:
  void judge(std::string_view line);
  void found(PackageReason reason, std::string_view key);
  [[nodiscard]] bool is_trusted(std::string_view signer, std::string_view primary) const;
  [[nodiscard]] bool is_carried(std::string_view key) const;

  std::span<const SigningKey> trusted_;
  std::span<const SigningKey> carried_;
  std::string trusted_text_;
  std::string line_;
  bool good_ = false;
  bool verified_ = false;
  bool signed_ = false;
  bool decrypted_ = false;
  bool any_status_ = false;
  bool no_secret_key_ = false;
  std::string no_secret_key_id_;
  bool decryption_failed_ = false;
  // The first key named for each reason (by PackageReason's value), and
  // which reasons were found.
  std::string keys_[static_cast<std::size_t>(PackageReason::no_signature) + 1];
  bool found_[static_cast<std::size_t>(PackageReason::no_signature) + 1] = {};
};

// The verdict on the device's guard once the unpack command ended: another
// run holds the device when the command ended with device_busy_exit_status
// and a line of its standard error begins with device_busy_marker (any
// other end is unpack_verdict's). `address` names the device as the
// workstation's lock does; the record's lock names the guard and what the
// rest of the line told of the other run.
[[nodiscard]] std::expected<void, DeviceBusy> guard_verdict(const ProcessEnd& end, std::string_view stderr_tail,
                                                            std::string_view address);

// The verdict on the unpack command once the device closed its channel with
// the connection up. A command ended by a signal or without an exit status
// is command_verdict's. Otherwise the package counts only when the status
// lines show a good signature by a trusted key (with `allow_unsigned`, or a
// decrypted package without any signature): then status 0 is success and
// any other status the copy's or the unpacking's failure (CommandFailed),
// unless gpg's lines tell of another signature that failed it. A package
// that does not count is PackageRefused, with the weightiest reason the lines
// gave (and `unpacked` when the command ended with status 0 all the same);
// a command that failed before gpg said anything (the clock, the import) is
// CommandFailed. Before all that, another run's guard is guard_verdict's
// DeviceBusy for `device_address`.
[[nodiscard]] std::expected<void, ErrorRecord> unpack_verdict(const GpgStatusReader& status, const ProcessEnd& end,
                                                                std::string stderr_tail, bool allow_unsigned,
                                                                std::string_view device_address);

}  // namespace kr250
