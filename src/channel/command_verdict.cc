/*
 * Turns the way a device command ended into success or a failure record. For the unpack command,
 * GpgStatusReader::feed cuts gpg's output into lines and judge turns each into flags and a key per
 * reason; unpack_verdict weighs these against the exit status, so it must run after the whole
 * output was fed. It asks guard_verdict first, since a busy device says nothing about the package.
 * The order of PackageReason's values matters here: it sets which reason outweighs another and
 * which ones count as signature reasons.
 */
#include "channel/command_verdict.h"

#include <algorithm>

#include "channel/device_contract.h"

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
  // For "ERRSIG K 1 8" and n = 2, two words are cut off and "1" is returned; a line with too few
  // words gives "". Two blanks in a row enclose an empty word.
  for (std::size_t i = 0; i < n; ++i) {
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) return {};
    text.remove_prefix(blank + 1);
  }
  return first_word(text);
}

// A range check on the enumerators' order: a value inserted between these two becomes a signature
// reason as well.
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

}  // namespace

std::expected<void, CommandFailed> command_verdict(std::string_view command, const ProcessEnd& end,
                                                   std::string stderr_tail) {
  // Moves the standard error text out, so it may run only once per call; each path below returns
  // with it.
  const auto failed = [&](std::string outcome, bool end_unknown = false) {
    return std::unexpected(CommandFailed{std::string(command), std::move(outcome), std::move(stderr_tail), end_unknown});
  };
  if (end.exit_signal) return failed("killed by signal " + *end.exit_signal);
  if (!end.exit_status) {
    return failed("ended without an exit status: the device closed the channel while the command ran", true);
  }
  if (*end.exit_status != 0) return failed("exit status " + std::to_string(*end.exit_status));
  return {};
}

std::expected<void, CommandFailed> reboot_verdict(const ProcessEnd& end, std::string stderr_tail) {
  // A missing status must be ruled out before it is dereferenced below, and it counts as success
  // here, unlike in command_verdict.
  if (end.exit_signal || !end.exit_status || *end.exit_status == 0) return {};
  return std::unexpected(
      CommandFailed{"reboot command", "exit status " + std::to_string(*end.exit_status), std::move(stderr_tail)});
}

// The spans are kept as views, so the arrays of keys must outlive the reader.
GpgStatusReader::GpgStatusReader(std::span<const SigningKey> trusted, std::span<const SigningKey> carried)
    : trusted_(trusted), carried_(carried) {
  for (const std::string_view primary : primary_fingerprints(trusted)) {
    if (!trusted_text_.empty()) trusted_text_ += ' ';
    trusted_text_ += primary;
  }
}

// The unfinished line stays in line_ between calls, so a status line split over two chunks is
// still judged whole. An overlong line is judged by its first 1024 bytes.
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

// Both fingerprints must match in the same entry: the signer of one trusted key with the primary
// of another is not trusted.
bool GpgStatusReader::is_trusted(std::string_view signer, std::string_view primary) const {
  return std::any_of(trusted_.begin(), trusted_.end(),
                     [&](const SigningKey& key) { return key.signer == signer && key.primary == primary; });
}

bool GpgStatusReader::is_carried(std::string_view key) const {
  // gpg names a key by its fingerprint, or by its key ID: the last 16 digits.
  if (key.size() != 40 && key.size() != 16) return false;
  // Comparing ends lets one test serve both forms. The length check above is what gives it
  // meaning, as a single digit would match every key that ends in it.
  return std::any_of(carried_.begin(), carried_.end(), [&](const SigningKey& carried) {
    return carried.signer.ends_with(key) || carried.primary.ends_with(key);
  });
}

void GpgStatusReader::found(PackageReason reason, std::string_view key) {
  const std::size_t i = index_of(reason);
  // The first key named for a reason stays; later ones do not replace it.
  if (found_[i]) return;
  found_[i] = true;
  keys_[i] = key;
}

// Judges the line as the unpack command's loop does (device_contract.cc),
// then notes the reason to refuse that it gives.
void GpgStatusReader::judge(std::string_view line) {
  if (!line.starts_with(status_prefix)) return;
  any_status_ = true;
  const std::string_view status = line.substr(status_prefix.size());
  const std::string_view keyword = first_word(status);
  if (keyword == "NEWSIG") {
    // A new signature starts, so an earlier GOODSIG must not vouch for its VALIDSIG. What
    // verified_ has recorded stays.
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
    // The length test demands something between the two fingerprints. With 40 digits each,
    // "VALIDSIG S P" has 9 + 40 + 1 + 40 = 90 characters, which is not more than 40 + 40 + 10, and
    // fails; one more field of a single character makes 92 and passes.
    if (is_trusted(signer, primary) && status.size() > signer.size() + primary.size() + 10) {
      if (good_) verified_ = true;
      return;
    }
    // A good signature by a key the command does not trust: one of the key
    // file's that has expired, or another one in the device's keyring.
    if (good_) found(is_carried(primary) ? PackageReason::expired_key : PackageReason::other_key, primary);
  }
  // An untrusted VALIDSIG line falls through to here too and so ends the current good signature;
  // good_ had to be read before that.
  if (status.find("SIG ") != std::string_view::npos) {
    good_ = false;
    signed_ = true;
    if (keyword == "BADSIG") found(PackageReason::bad_signature, second_word(status));
    if (keyword == "EXPSIG" || keyword == "EXPKEYSIG") found(PackageReason::expired_key, second_word(status));
    if (keyword == "REVKEYSIG") found(PackageReason::revoked_key, second_word(status));
    if (keyword == "ERRSIG") {
      // ERRSIG <key id> <algorithm> <hash> <class> <time> <code> <fingerprint or ->
      const std::string_view fingerprint = word(status, 7);
      // The fingerprint is preferred to the key ID; a shorter line without the eighth word falls
      // back to the ID.
      const std::string_view key = fingerprint.empty() || fingerprint == "-" ? second_word(status) : fingerprint;
      found(is_carried(key) ? PackageReason::key_not_imported : PackageReason::other_key, key);
    }
    return;
  }
  if (status == "DECRYPTION_OKAY") decrypted_ = true;
  // Not a reason by itself: a package encrypted for several keys can lack one secret key and still
  // be decrypted. It counts only together with DECRYPTION_FAILED.
  if (keyword == "NO_SECKEY" && !no_secret_key_) {
    no_secret_key_ = true;
    no_secret_key_id_ = second_word(status);
  }
  if (keyword == "DECRYPTION_FAILED") decryption_failed_ = true;
  if (keyword == "NODATA" || keyword == "BADMDC") found(PackageReason::damaged, "");
}

PackageReason GpgStatusReader::reason() const {
  // A failed decryption outweighs any signature reason.
  if (decryption_failed_) return no_secret_key_ ? PackageReason::not_for_this_device : PackageReason::damaged;
  // Goes from the weightiest reason down: with both a bad signature and another key's found, the
  // bad signature is reported.
  for (std::size_t i = index_of(PackageReason::damaged); i <= index_of(PackageReason::other_key); ++i) {
    if (found_[i]) return static_cast<PackageReason>(i);
  }
  // Without any status line the answer is none, which tells unpack_verdict that gpg explained
  // nothing.
  if (any_status_ && !signed_) return PackageReason::no_signature;
  return PackageReason::none;
}

// The view points into the reader, so it holds only while the reader lives and is fed no more. It
// is empty for none and no_signature, which are never given a key.
std::string_view GpgStatusReader::reason_key() const {
  const PackageReason why = reason();
  if (why == PackageReason::not_for_this_device) return no_secret_key_id_;
  return keys_[index_of(why)];
}

std::expected<void, DeviceBusy> guard_verdict(const ProcessEnd& end, std::string_view stderr_tail,
                                              std::string_view address) {
  // An empty exit status compares unequal to the number, so it leaves here too.
  if (end.exit_signal || end.exit_status != device_busy_exit_status) return {};
  // Looks through all the lines, as other messages may come before the marker. The status without
  // a marker is no sign of another run, and unpack_verdict goes on to judge it.
  for (std::string_view rest = stderr_tail; !rest.empty();) {
    const auto end_of_line = rest.find('\n');
    const std::string_view line = rest.substr(0, end_of_line);
    rest = end_of_line == std::string_view::npos ? std::string_view{} : rest.substr(end_of_line + 1);
    if (!line.starts_with(device_busy_marker)) continue;
    // The rest of the line tells when the guard was taken, by whom, and when it expires.
    return std::unexpected(DeviceBusy{std::string(address), std::string(device_guard_path) + " on the device, " +
                                                                std::string(line.substr(device_busy_marker.size()))});
  }
  return {};
}

std::expected<void, ErrorRecord> unpack_verdict(const GpgStatusReader& status, const ProcessEnd& end,
                                                  std::string stderr_tail, bool allow_unsigned,
                                                  std::string_view device_address) {
  // Another run's guard on the device refused this one before anything ran.
  if (auto guard = guard_verdict(end, stderr_tail, device_address); !guard) {
    return std::unexpected(ErrorRecord(std::move(guard.error())));
  }
  const auto command_failed = [&]() -> std::expected<void, ErrorRecord> {
    auto verdict = command_verdict("unpack command", end, std::move(stderr_tail));
    if (verdict) return {};
    return std::unexpected(ErrorRecord(std::move(verdict.error())));
  };
  // Must come before the status is dereferenced below.
  if (end.exit_signal || !end.exit_status) return command_failed();
  // With allow_unsigned, a package with a signature that did not verify is still not accepted:
  // only one without signature lines that gpg decrypted is.
  const bool accepted = status.verified() || (allow_unsigned && !status.signed_at_all() && status.decrypted());
  const PackageReason reason = status.reason();
  const bool succeeded = *end.exit_status == 0;
  if (succeeded && accepted) return {};
  if (!succeeded) {
    // A package that counts fails only by another signature that gpg failed
    // it for; otherwise the copy or the unpacking failed.
    if (accepted && !(is_signature_reason(reason) || reason == PackageReason::not_for_this_device ||
                      reason == PackageReason::damaged)) {
      return command_failed();
    }
    // Nothing gpg said explains the failure: the clock or the import failed,
    // or gpg for a reason of its own (its standard error tells).
    if (reason == PackageReason::none && *end.exit_status != unsigned_package_exit_status) return command_failed();
  }
  const bool also_trusted = status.verified();
  // Also reached with exit status 0 when the package was not accepted; the last field then records
  // that it was unpacked all the same.
  return std::unexpected(ErrorRecord(PackageRefused{
      std::string(reason_text(reason, also_trusted)), std::string(status.reason_key()), status.trusted_text(),
      std::move(stderr_tail), reason, also_trusted, succeeded}));
}

}  // namespace kr250
