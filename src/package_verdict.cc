/*
 * Decides whether the device's unpack command accepted the release package and, if not, which
 * refusal to report. GpgStatusReader takes gpg's status output in pieces through feed(), and
 * judge() turns each complete line into flags and the first key seen for a reason. Once the
 * command has ended, unpack_verdict() weighs those flags against the exit status and yields
 * success, a command failure or a PackageRefused. render() and hint_for() put that refusal into
 * words. Line order matters, because a VALIDSIG counts only while the GOODSIG before it still
 * holds.
 */
#include "package_verdict.h"

#include <algorithm>

#include "render.h"
#include "unpack_command.h"

namespace kr250 {
namespace {

constexpr std::string_view status_prefix = "[GNUPG:] ";

std::size_t index_of(PackageReason reason) { return static_cast<std::size_t>(reason); }

// The first and the last blank-separated word of `text`.
std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }
std::string_view last_word(std::string_view text) {
  const auto blank = text.rfind(' ');
  return blank == std::string_view::npos ? text : text.substr(blank + 1);
}
// The word after the keyword ("BADSIG <key id> <user ID>"), or "".
std::string_view second_word(std::string_view text) {
  const auto blank = text.find(' ');
  return blank == std::string_view::npos ? std::string_view{} : first_word(text.substr(blank + 1));
}
// The n-th blank-separated word of `text`, counting the keyword as 0, or "".
std::string_view word(std::string_view text, std::size_t n) {
  // Each round drops one word and its blank, so n = 7 on "ERRSIG K 1 8 00 T 9 F" leaves "F".
  for (std::size_t i = 0; i < n; ++i) {
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) return {};
    text.remove_prefix(blank + 1);
  }
  return first_word(text);
}

// Depends on the declaration order of PackageReason: the signature reasons must stay together from
// bad_signature to other_key.
bool is_signature_reason(PackageReason reason) {
  return reason >= PackageReason::bad_signature && reason <= PackageReason::other_key;
}

std::string_view reason_text(PackageReason reason, bool also_trusted) {
  switch (reason) {
    case PackageReason::none: return "no good signature by a trusted key";
    case PackageReason::not_for_this_device: return "not encrypted for this device";
    case PackageReason::damaged: return "damaged package";
    case PackageReason::bad_signature: return "bad signature";
    case PackageReason::revoked_key: return "signed by a revoked key";
    case PackageReason::expired_key: return "signed by an expired key";
    case PackageReason::key_not_imported:
      return also_trusted ? "also signed by a key the device did not import" : "signing key not imported";
    case PackageReason::other_key: return also_trusted ? "also signed by another key" : "signed by another key";
    case PackageReason::no_signature: return "no signature";
  }
  return "";
}

std::string_view reason_hint(const PackageRefused& error) {
  switch (error.cause) {
    case PackageReason::none:
      return "the device's gpg reported no good signature by a key of this program: get the release again from "
             "the vendor";
    case PackageReason::not_for_this_device:
      return "the package is encrypted for another device or product, and the device's gpg has no secret key for "
             "it: get the release made for this device";
    case PackageReason::damaged:
      return "the device's gpg could not read the package: it is damaged, or not a release package; get the "
             "release again from the vendor";
    case PackageReason::bad_signature:
      return "the package was changed after it was signed, or is damaged: get the release again from the vendor";
    case PackageReason::revoked_key:
      return "the package is signed with a key its owner has revoked: get a release signed with the vendor's "
             "current key";
    case PackageReason::expired_key:
      return "the package is signed with a key that has expired: get a release signed with the vendor's current "
             "key";
    case PackageReason::key_not_imported:
      // With a trusted signature also present, the break leads to the shared text after the
      // switch, which explains the second signature instead.
      if (error.also_trusted) break;
      return "the device's gpg did not import this program's key from the key file (its standard error tells "
             "why), so it could not check the signature: check the device's gpg, then run the update again";
    case PackageReason::other_key:
      if (error.also_trusted) break;
      return "a package for another product, or a release signed with a key this program does not carry: use "
             "the program that came with the release";
    case PackageReason::no_signature:
      return "the package carries no signature, so the device cannot tell that it comes from the vendor: get a "
             "signed release from the vendor (allow_unsigned_package = 1 takes a package that is only encrypted "
             "for the device)";
  }
  return "the package is signed by this program's key and also by a key the device could not check, and the "
         "device's gpg fails such a package: use the program that came with the release, which carries both keys";
}

}  // namespace

GpgStatusReader::GpgStatusReader(std::span<const SigningKey> trusted, std::span<const SigningKey> carried)
    : trusted_(trusted), carried_(carried) {
  // Joins the primary fingerprints with single blanks; the text only serves the refusal report,
  // while is_trusted() compares against the keys themselves.
  for (const std::string_view primary : primary_fingerprints(trusted)) {
    if (!trusted_text_.empty()) trusted_text_ += ' ';
    trusted_text_ += primary;
  }
}

// line_ outlives the call, so a status line may be split over several pieces. Bytes beyond
// max_line_bytes are dropped up to the next newline, which bounds the memory, and the shortened
// line is still judged.
void GpgStatusReader::feed(std::span<const std::byte> bytes) {
  for (const std::byte b : bytes) {
    const char c = static_cast<char>(b);
    if (c == '\n') {
      judge(line_);
      line_.clear();
    } else if (line_.size() < max_line_bytes) {
      line_.push_back(c);
    }
  }
}

// Both fingerprints must match the same entry; a trusted primary key with an unlisted signing
// subkey does not count.
bool GpgStatusReader::is_trusted(std::string_view signer, std::string_view primary) const {
  return std::any_of(trusted_.begin(), trusted_.end(),
                     [&](const SigningKey& key) { return key.signer == signer && key.primary == primary; });
}

bool GpgStatusReader::is_carried(std::string_view key) const {
  // gpg names a key by its fingerprint, or by its key ID: the last 16 digits.
  if (key.size() != 40 && key.size() != 16) return false;
  // ends_with covers both forms, a whole fingerprint or its last 16 digits. The length check above
  // matters here: an empty key would otherwise match every carried key.
  return std::any_of(carried_.begin(), carried_.end(), [&](const SigningKey& carried) {
    return carried.signer.ends_with(key) || carried.primary.ends_with(key);
  });
}

void GpgStatusReader::found(PackageReason reason, std::string_view key) {
  const std::size_t i = index_of(reason);
  // The first key found for a reason stays; later ones do not replace it.
  if (found_[i]) return;
  found_[i] = true;
  keys_[i] = key;
}

// Judges the line as the unpack command's loop does (unpack_command.cc),
// then notes the reason to refuse that it gives.
void GpgStatusReader::judge(std::string_view line) {
  if (!line.starts_with(status_prefix)) return;
  any_status_ = true;
  const std::string_view status = line.substr(status_prefix.size());
  const std::string_view keyword = first_word(status);
  if (keyword == "NEWSIG") {
    // A new signature starts unproven, so that a GOODSIG from an earlier one cannot vouch for it.
    // NEWSIG may stand without arguments, which the search for "SIG " below would miss.
    good_ = false;
    signed_ = true;
    return;
  }
  if (status.starts_with("GOODSIG ")) {
    good_ = true;
    return;
  }
  if (status.starts_with("VALIDSIG ")) {
    const std::string_view signer = second_word(status);
    const std::string_view primary = last_word(status);
    // "VALIDSIG " and the blank between two words make 10 characters. With two 40-digit
    // fingerprints alone the line has 90, so only a longer one, with further fields between them,
    // passes.
    if (is_trusted(signer, primary) && status.size() > signer.size() + primary.size() + 10) {
      // A trusted key alone is not enough: gpg also prints VALIDSIG after EXPKEYSIG or REVKEYSIG,
      // and those have cleared good_. Once set, verified_ is not cleared by later lines.
      if (good_) verified_ = true;
      return;
    }
    // A good signature by a key the command does not trust: one of the key
    // file's that has expired, or another one in the device's keyring.
    if (good_) found(is_carried(primary) ? PackageReason::expired_key : PackageReason::other_key, primary);
  }
  // Catches BADSIG, ERRSIG, EXPSIG, EXPKEYSIG and REVKEYSIG, and also a VALIDSIG that was not
  // trusted above. It must come after the GOODSIG and VALIDSIG branches, since both keywords
  // contain the same letters.
  if (status.find("SIG ") != std::string_view::npos) {
    good_ = false;
    signed_ = true;
    if (keyword == "BADSIG") found(PackageReason::bad_signature, second_word(status));
    if (keyword == "EXPSIG" || keyword == "EXPKEYSIG") found(PackageReason::expired_key, second_word(status));
    if (keyword == "REVKEYSIG") found(PackageReason::revoked_key, second_word(status));
    if (keyword == "ERRSIG") {
      // ERRSIG <key id> <algorithm> <hash> <class> <time> <code> <fingerprint or ->
      const std::string_view fingerprint = word(status, 7);
      // Prefers the full fingerprint; when the field is absent or "-", the key ID from the second
      // word has to do.
      const std::string_view key = fingerprint.empty() || fingerprint == "-" ? second_word(status) : fingerprint;
      found(is_carried(key) ? PackageReason::key_not_imported : PackageReason::other_key, key);
    }
    return;
  }
  if (status == "DECRYPTION_OKAY") decrypted_ = true;
  // Only the first missing key's ID is kept. This line alone is no refusal, because a package for
  // several recipients can still be decrypted with another key.
  if (keyword == "NO_SECKEY" && !no_secret_key_) {
    no_secret_key_ = true;
    no_secret_key_id_ = second_word(status);
  }
  if (keyword == "DECRYPTION_FAILED") decryption_failed_ = true;
  if (keyword == "NODATA" || keyword == "BADMDC") found(PackageReason::damaged, "");
}

PackageReason GpgStatusReader::reason() const {
  // A failed decryption outranks the signature reasons; the missing secret key tells a package for
  // another device from a damaged one.
  if (decryption_failed_) return no_secret_key_ ? PackageReason::not_for_this_device : PackageReason::damaged;
  // Several reasons may have been found; the one declared first in PackageReason wins, so
  // reordering the enumerators changes what is reported.
  for (std::size_t i = index_of(PackageReason::damaged); i <= index_of(PackageReason::other_key); ++i) {
    if (found_[i]) return static_cast<PackageReason>(i);
  }
  // Without any status line nothing is known about signatures, so silence from gpg gives none
  // rather than no_signature.
  if (any_status_ && !signed_) return PackageReason::no_signature;
  return PackageReason::none;
}

std::string_view GpgStatusReader::reason_key() const {
  const PackageReason why = reason();
  // found() is not called for this reason, so its key ID lives in a field of its own. The slots of
  // none and no_signature are likewise never filled by found().
  if (why == PackageReason::not_for_this_device) return no_secret_key_id_;
  return keys_[index_of(why)];
}

std::expected<void, UnpackFailure> unpack_verdict(const GpgStatusReader& status, const ProcessEnd& end,
                                                  std::string stderr_tail, bool allow_unsigned) {
  // Moves stderr_tail away, so each use must return at once; the refusal at the end needs the text
  // intact.
  const auto command_failed = [&]() -> std::expected<void, UnpackFailure> {
    auto verdict = command_verdict("unpack command", end, std::move(stderr_tail));
    if (verdict) return {};
    return std::unexpected(UnpackFailure(std::move(verdict.error())));
  };
  // A command that was killed or left no exit status gives no verdict on the package, whatever gpg
  // printed.
  if (end.exit_signal || !end.exit_status) return command_failed();
  // An unsigned package needs all three: the setting, no trace of a signature and a completed
  // decryption. A bad signature is therefore not excused by allow_unsigned.
  const bool accepted = status.verified() || (allow_unsigned && !status.signed_at_all() && status.decrypted());
  const PackageReason reason = status.reason();
  const bool succeeded = *end.exit_status == 0;
  if (succeeded && accepted) return {};
  if (!succeeded) {
    // A package that counts fails only by another signature that gpg failed
    // it for; otherwise the copy or the unpacking failed.
    if (accepted && !(is_signature_reason(reason) || reason == PackageReason::not_for_this_device ||
                      reason == PackageReason::damaged)) {
      // An accepted unsigned package has the reason no_signature, which the condition leaves out,
      // so its failed copy or unpacking is reported here as a command failure.
      return command_failed();
    }
    // Nothing gpg said explains the failure: the clock or the import failed,
    // or gpg for a reason of its own (its standard error tells).
    if (reason == PackageReason::none && *end.exit_status != unsigned_package_exit_status) return command_failed();
  }
  const bool also_trusted = status.verified();
  // The last value becomes unpacked: exit status 0 gets this far only without an accepted package,
  // and hint_for() then warns that files were unpacked anyway.
  return std::unexpected(UnpackFailure(PackageRefused{
      std::string(reason_text(reason, also_trusted)), std::string(status.reason_key()), status.trusted_text(),
      std::move(stderr_tail), reason, also_trusted, succeeded}));
}

std::string render(const PackageRefused& error) {
  return RecordWriter("PackageRefused")
      .text_field("reason", error.reason)
      .text_field("key", error.key)
      .text_field("trusted", error.trusted)
      .text_field("stderr_tail", error.stderr_tail)
      .finish();
}

std::string hint_for(const PackageRefused& error) {
  // Tested before the cause, because the usual ending, that nothing was unpacked, would be untrue
  // here.
  if (error.unpacked) {
    return "the device unpacked the package although its gpg reported no good signature by this program's key: "
           "its shell did not run the unpack command as written; the install did not start and the device was "
           "not rebooted; check /home on the device before you run the update again";
  }
  return std::string(reason_hint(error)) +
         "; nothing was unpacked, the install did not start and the device was not rebooted";
}

}  // namespace kr250
