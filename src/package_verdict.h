// What the device's gpg said of the package, read from the unpack command's
// standard output, and the verdict on the unpack command that follows from
// it and from how the command ended.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "remote_outcome.h"
#include "signing_key.h"

namespace kr250 {

// Why a package is refused, in the order in which one reason outweighs the
// next when gpg gave several.
enum class PackageReason {
  none,
  not_for_this_device,  // encrypted for a key the device has not (NO_SECKEY)
  damaged,              // gpg could not read it (NODATA, DECRYPTION_FAILED, BADMDC)
  bad_signature,        // BADSIG: changed after it was signed
  revoked_key,          // REVKEYSIG
  expired_key,          // EXPKEYSIG, EXPSIG, or a key of the key file that has expired
  key_not_imported,     // ERRSIG for a key of the key file: the device's import did not take it
  other_key,            // a key this program does not carry
  no_signature,         // decrypted, and no signature at all
};

// The device refused the package, or unpacked it without the good signature
// the program looks for: nothing of it may be installed.
struct PackageRefused {
  std::string reason;       // "bad signature", "signed by another key", ...
  std::string key;          // the key gpg named for it (a fingerprint or key ID), or ""
  std::string trusted;      // the primary keys' fingerprints the command trusted, separated by blanks
  std::string stderr_tail;  // the last lines gpg and the shell wrote to standard error
  // Not shown; they choose the hint. `also_trusted`: a trusted key signed it
  // too. `unpacked`: the device unpacked the package all the same (its
  // shell did not run the unpack command as written).
  PackageReason cause = PackageReason::none;
  bool also_trusted = false;
  bool unpacked = false;
};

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

using UnpackFailure = std::variant<CommandFailed, PackageRefused>;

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
// CommandFailed.
[[nodiscard]] std::expected<void, UnpackFailure> unpack_verdict(const GpgStatusReader& status, const ProcessEnd& end,
                                                                std::string stderr_tail, bool allow_unsigned);

[[nodiscard]] std::string render(const PackageRefused& error);
[[nodiscard]] std::string hint_for(const PackageRefused& error);

}  // namespace kr250
