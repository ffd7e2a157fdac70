/*
 * Checks the key material built into the program and the filter that drops expired keys. The
 * layout test splits the assembled text into lines, decodes the base64 body and recomputes its
 * checksum with its own small decoder and CRC, so it does not rely on the code under test. The
 * expiry test uses invented keys and a fixed time, so its result does not change with the date or
 * with the key file chosen for the build.
 */
#include "settings/signing_key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr250 {
namespace {

// Splits at each line feed and keeps what follows the last one, even when it is empty. "a\nb"
// gives two entries and "a\n" gives "a" and "". That is how the layout test can see whether the
// text ends in a line feed.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    // On the last line `end` is npos, so the length is huge and substr cuts it to what is left.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Collects six bits per character and emits a byte as soon as eight are there. Expects alphabet
// characters only, up to the first "=".
std::vector<std::uint8_t> base64_decode(const std::string& text) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The cast keeps the lowest eight bits, so bits already emitted need no clearing. After two
      // characters there are 12 bits: the upper 8 go out and 4 stay for the next byte.
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

std::string base64_encode_24(std::uint32_t value) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // 24 bits are exactly four groups of six (shifts 18, 12, 6 and 0), so padding is never needed.
  for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(value >> shift) & 0x3f]);
  return out;
}

// The armor checksum of OpenPGP: CRC-24 with init 0xB704CE, polynomial 0x1864CFB.
std::uint32_t crc24(const std::vector<std::uint8_t>& data) {
  std::uint32_t crc = 0xB704CE;
  for (const std::uint8_t byte : data) {
    // Lines the byte up with the top eight bits of the 24-bit register.
    crc ^= static_cast<std::uint32_t>(byte) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // The polynomial includes bit 24, so this XOR also clears the bit that was just shifted out.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

TEST(SigningKeyText, IsLaidOutAsTheDeviceExpects) {
  const std::string text = assemble_signing_key_text();
  EXPECT_EQ(text.size(), signing_key_text_size());
  EXPECT_EQ(text.find('\r'), std::string::npos);

  const std::vector<std::string> lines = split_lines(text);
  // The smallest layout is header, blank line, one body line, checksum, tail and closing spaces.
  // The indexes counted back from the end below rely on these six.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "-----BEGIN PGP PUBLIC KEY BLOCK-----");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[lines.size() - 1], "    ") << "closing spaces without a line feed";
  EXPECT_EQ(lines[lines.size() - 2], "    -----END PGP PUBLIC KEY BLOCK-----");
  const std::string& checksum_line = lines[lines.size() - 3];
  // Four spaces, "=" and four base64 characters make nine.
  ASSERT_EQ(checksum_line.size(), 9u);
  ASSERT_EQ(checksum_line.substr(0, 5), "    =");

  std::string body;
  const std::size_t first_body = 2;
  const std::size_t last_body = lines.size() - 4;
  for (std::size_t i = first_body; i <= last_body; ++i) {
    const std::string& line = lines[i];
    ASSERT_EQ(line.substr(0, 4), "    ") << "line " << i;
    const std::string chars = line.substr(4);
    // Only the last body line may be shorter than 64 characters; a short line earlier would mean
    // that the body was wrapped differently.
    if (i < last_body) {
      EXPECT_EQ(chars.size(), 64u) << "line " << i;
    } else {
      EXPECT_GE(chars.size(), 1u);
      EXPECT_LE(chars.size(), 64u);
    }
    body += chars;
  }
  EXPECT_EQ(checksum_line.substr(5), base64_encode_24(crc24(base64_decode(body))))
      << "the CRC-24 line does not match the body";
}

TEST(SigningKeys, TheBuildCarriesTheKeyFilesSigningKeys) {
  // The lab's key file: its signer and its new signer, each a primary key
  // that signs itself and never expires.
  const auto keys = signing_keys();
  ASSERT_FALSE(keys.empty());
  for (const SigningKey& key : keys) {
    EXPECT_EQ(key.primary.size(), 40u) << key.primary;
    EXPECT_EQ(key.signer.size(), 40u) << key.signer;
    EXPECT_EQ(key.primary.find_first_not_of("0123456789ABCDEF"), std::string_view::npos) << key.primary;
  }
}

TEST(SigningKeys, ExpiredKeysAreLeftOutByTheWorkstationsClock) {
  constexpr std::string_view a = "1B52F6B42AA1B71DB6355034DCC1A5B37EE4BA11";
  constexpr std::string_view b = "83E5985FCACB8603B80BC05A20718B22334A0786";
  constexpr std::string_view b_subkey = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::chrono::sys_seconds now{std::chrono::seconds{1798934400}};  // 2027-01-03
  const auto at = [](std::int64_t seconds) { return seconds; };
  struct Case {
    const char* name;
    std::vector<SigningKey> keys;
    std::vector<std::string_view> left;  // their signers; empty: SigningKeysExpired
    // The day that the error must name, or nullptr when some key is left.
    const char* last_expired;
  };
  // The clock stands at 1798934400. A key that expires one second later is kept, and one that
  // expires in that very second is not. When all have expired, the latest expiry is named:
  // 1780315200 is 2026-06-01, although the other key ended earlier.
  const Case cases[] = {
      {"none expires", {{a, a, 0}, {b, b, 0}}, {a, b}, nullptr},
      {"one expired", {{a, a, at(1780315200)}, {b, b, 0}}, {b}, nullptr},
      {"a subkey expired, its primary's own signing goes on", {{b, b, 0}, {b, b_subkey, at(1780315200)}}, {b}, nullptr},
      {"expires later", {{a, a, at(1798934401)}}, {a}, nullptr},
      {"expires this second", {{a, a, at(1798934400)}}, {}, "2027-01-03"},
      {"all expired", {{a, a, at(1685620800)}, {b, b, at(1780315200)}}, {}, "2026-06-01"},
  };
  for (const Case& c : cases) {
    const auto left = unexpired_signing_keys(c.keys, now);
    if (c.last_expired == nullptr) {
      ASSERT_TRUE(left.has_value()) << c.name;
      std::vector<std::string_view> signers;
      for (const SigningKey& key : *left) signers.push_back(key.signer);
      EXPECT_EQ(signers, c.left) << c.name;
      continue;
    }
    ASSERT_FALSE(left.has_value()) << c.name;
    EXPECT_EQ(left.error().expired, c.last_expired) << c.name;
    // Both failing cases list this key first, so its 40 digits must open the fingerprint text.
    EXPECT_EQ(left.error().keys.substr(0, 40), a) << c.name;
  }
}

}  // namespace
}  // namespace kr250
