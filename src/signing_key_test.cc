/*
 * Checks the assembled key text line by line, then decodes its body, computes the CRC-24 again and
 * compares it with the checksum line. The layout checks come first because the later steps index
 * lines by their distance from the end.
 */
#include "signing_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kr250 {
namespace {

// Splits at each line feed and keeps what follows the last one, even when empty: "a\n" gives "a"
// and "". On the last line `end` is npos, and substr cuts the oversized count to what is left.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each character adds 6 bits and a byte leaves once 8 are waiting: after two characters 12 bits
  // are held, one byte goes out and 4 stay. Bits already used remain above `count`, and the cast
  // to 8 bits drops them.
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

std::string base64_encode_24(std::uint32_t value) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(value >> shift) & 0x3f]);
  return out;
}

// The armor checksum of OpenPGP: CRC-24 with init 0xB704CE, polynomial 0x1864CFB.
std::uint32_t crc24(const std::vector<std::uint8_t>& data) {
  std::uint32_t crc = 0xB704CE;
  for (const std::uint8_t byte : data) {
    crc ^= static_cast<std::uint32_t>(byte) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // The polynomial has bit 24 set too, so this also clears the bit just shifted out.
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
  // Six is the least: header, blank line, one body line, checksum, tail and closing spaces. Then
  // `last_body` is 6 - 4 = 2, equal to `first_body`.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "-----BEGIN PGP PUBLIC KEY BLOCK-----");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[lines.size() - 1], "    ") << "closing spaces without a line feed";
  EXPECT_EQ(lines[lines.size() - 2], "    -----END PGP PUBLIC KEY BLOCK-----");
  const std::string& checksum_line = lines[lines.size() - 3];
  ASSERT_EQ(checksum_line.size(), 9u);
  ASSERT_EQ(checksum_line.substr(0, 5), "    =");

  std::string body;
  const std::size_t first_body = 2;
  const std::size_t last_body = lines.size() - 4;
  for (std::size_t i = first_body; i <= last_body; ++i) {
    const std::string& line = lines[i];
    ASSERT_EQ(line.substr(0, 4), "    ") << "line " << i;
    const std::string chars = line.substr(4);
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

}  // namespace
}  // namespace kr250
