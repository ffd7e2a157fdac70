// gpg's status lines, as a device may send them in random pieces: the
// reader gives the same verdict whatever the pieces, and takes a package as
// signed by a trusted key only where a line-by-line reference over the whole
// text finds a GOODSIG line and then, within the same signature, a VALIDSIG
// line of a trusted key.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channel/command_verdict.h"

namespace {

constexpr std::string_view ours = "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11";
constexpr std::string_view subkey = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr std::string_view expired = "65CAD28E0ABB4B8B49596C24A3EEB5778E7ED8BB";
const kr250::SigningKey trusted[] = {{ours, ours, 0}, {ours, subkey, 0}};
const kr250::SigningKey carried[] = {{ours, ours, 0}, {ours, subkey, 0}, {expired, expired, 1}};

bool is_trusted_validsig(std::string_view status) {
  for (const auto& key : trusted) {
    const std::string head = "VALIDSIG " + std::string(key.signer) + " ";
    const std::string tail = " " + std::string(key.primary);
    if (status.size() >= head.size() + tail.size() && status.starts_with(head) && status.ends_with(tail)) return true;
  }
  return false;
}

// The shell's loop, over whole lines that no limit cuts.
bool reference_verified(std::string_view text) {
  bool good = false;
  bool verified = false;
  for (auto newline = text.find('\n'); newline != std::string_view::npos; newline = text.find('\n')) {
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    if (!line.starts_with("[GNUPG:] ")) continue;
    const std::string_view status = line.substr(9);
    if (status == "NEWSIG" || status.starts_with("NEWSIG ")) {
      good = false;
    } else if (status.starts_with("GOODSIG ")) {
      good = true;
    } else if (is_trusted_validsig(status)) {
      verified = verified || good;
    } else if (status.find("SIG ") != std::string_view::npos) {
      good = false;
    }
  }
  return verified;
}

bool has_long_line(std::string_view text) {
  std::size_t length = 0;
  for (const char c : text) {
    length = c == '\n' ? 0 : length + 1;
    if (length > kr250::GpgStatusReader::max_line_bytes) return true;
  }
  return false;
}

void feed(kr250::GpgStatusReader& reader, const std::string& piece) {
  reader.feed(std::as_bytes(std::span(piece.data(), piece.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const int exit_status = provider.ConsumeIntegralInRange<int>(0, 4);
  const bool allow_unsigned = provider.ConsumeBool();
  const auto pieces = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
  std::string whole;
  kr250::GpgStatusReader split(trusted, carried);
  for (std::size_t i = 0; i < pieces && provider.remaining_bytes() > 0; ++i) {
    const std::string piece = provider.ConsumeRandomLengthString(256);
    feed(split, piece);
    whole += piece;
  }
  const std::string rest = provider.ConsumeRemainingBytesAsString();
  feed(split, rest);
  whole += rest;
  kr250::GpgStatusReader at_once(trusted, carried);
  feed(at_once, whole);

  if (split.verified() != at_once.verified() || split.reason() != at_once.reason() ||
      split.reason_key() != at_once.reason_key() || split.signed_at_all() != at_once.signed_at_all() ||
      split.decrypted() != at_once.decrypted()) {
    std::abort();
  }
  if (!has_long_line(whole) && split.verified() != reference_verified(whole)) std::abort();
  // A verdict is given for every ending, and a refusal names a reason.
  const auto verdict = kr250::unpack_verdict(split, {exit_status, std::nullopt}, "tail", allow_unsigned, "192.0.2.10");
  if (!verdict) {
    if (const auto* refused = verdict.error().get<kr250::PackageRefused>()) {
      if (refused->reason.empty() || refused->trusted != ours) std::abort();
    }
  }
  return 0;
}
