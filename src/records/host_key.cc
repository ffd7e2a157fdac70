/*
 * Converts a 32-byte host-key digest between bytes and text. parse_host_key_digest turns quoted
 * text away, then picks a decoder by prefix: base64 after "SHA256:", hex for the rest.
 * openssh_form goes the other way with the same alphabet table, so a digest given in hex and one
 * given in base64 print alike. Failures come back as phrases that start in mid-sentence, for a
 * caller to put the setting's name before.
 */
#include "records/host_key.h"

#include <vector>

#include "records/render.h"

namespace kr250 {
namespace {

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  const auto at = base64_alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<HostKeyDigest, std::string> parse_base64_digest(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // 43 characters carry 258 bits, 32 bytes and 2 bits over. This check is what guarantees the 32
  // entries the copy loop below reads without a bounds test.
  if (text.size() != 43) {
    return std::unexpected("after \"SHA256:\" it must hold 43 base64 characters");
  }
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::unexpected("after \"SHA256:\" only base64 characters may follow");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    // Whole bytes leave from the top and the remainder stays in `bits`. For "47", values 56 and 59
    // make 3643 in 12 bits: 3643 >> 4 is 0xe3, and the low four bits, 0xb, wait for the next
    // character.
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // The 2 bits left over must be zero, so that one digest has one spelling: a final "U" (20,
  // 010100) passes, a final "V" (21, 010101) does not.
  if (bits != 0) return std::unexpected("its base64 text does not encode a SHA-256 digest");
  HostKeyDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = bytes[i];
  return digest;
}

std::expected<HostKeyDigest, std::string> parse_hex_digest(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      // A colon may only separate two pairs of digits.
      if (i == 0 || i + 1 == text.size() || digits.size() % 2 != 0 || text[i - 1] == ':') {
        return std::unexpected("colons may only separate pairs of hex digits");
      }
      continue;
    }
    if (hex_value(c) < 0) {
      return std::unexpected(
          "it must be \"SHA256:\" followed by 43 base64 characters, or 64 hex digits");
    }
    digits.push_back(c);
  }
  if (digits.size() != 64) return std::unexpected("a hex digest must have 64 hex digits");
  HostKeyDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  }
  return digest;
}

}  // namespace

std::expected<HostKeyDigest, std::string> parse_host_key_digest(std::string_view text) {
  constexpr std::string_view prefix = "SHA256:";
  // The length test comes first: front() needs a character, and a lone quote is no pair, so it
  // goes on to the hex parser and fails there.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return std::unexpected("is wrapped in quotes, but a value is taken as it stands: write it without them");
  }
  if (text.starts_with(prefix)) return parse_base64_digest(text.substr(prefix.size()));
  return parse_hex_digest(text);
}

std::string openssh_form(const HostKeyDigest& digest) {
  std::string out = "SHA256:";
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const std::uint8_t byte : digest) {
    bits = (bits << 8) | byte;
    bit_count += 8;
    while (bit_count >= 6) {
      bit_count -= 6;
      out.push_back(base64_alphabet[(bits >> bit_count) & 0x3f]);
    }
  }
  // 256 bits fill 42 characters and leave 4 bits, padded with two zeros on the right: a last byte
  // 0x55 leaves 0101, which becomes 010100, "U".
  if (bit_count > 0) out.push_back(base64_alphabet[(bits << (6 - bit_count)) & 0x3f]);
  return out;
}

std::string render(const HostKeyMismatch& mismatch) {
  return RecordWriter("HostKeyMismatch")
      .text_field("expected", openssh_form(mismatch.expected))
      .text_field("presented",
                  mismatch.presented ? openssh_form(*mismatch.presented) : "<no digest from libssh2>")
      .text_field("key_type", mismatch.key_type.empty() ? "<unknown>" : mismatch.key_type)
      .finish();
}

}  // namespace kr250
