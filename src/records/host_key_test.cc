/*
 * Checks the digest parser against accepted and refused spellings of one digest, and the printer
 * by turning each accepted spelling back into the OpenSSH form.
 */
#include "records/host_key.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

// The digest of a real key as `ssh-keygen -lf` prints it, and the same bytes in hex.
constexpr std::string_view openssh_text = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
constexpr std::string_view hex_text =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HostKeyDigest, AcceptsOpensshAndHexForms) {
  const char* const forms[] = {
      "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",
      "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
      "e3:b0:c4:42:98:fc:1c:14:9a:fb:f4:c8:99:6f:b9:24:27:ae:41:e4:64:9b:93:4c:a4:95:99:1b:78:52:b8:55",
  };
  // Every spelling must print as the same unpadded text, so padding, letter case and colons leave
  // no trace in the parsed bytes.
  for (const char* form : forms) {
    const auto digest = parse_host_key_digest(form);
    // The streamed error() is evaluated only when the assertion fails, which is the only time the
    // result holds an error.
    ASSERT_TRUE(digest.has_value()) << form << ": " << digest.error();
    EXPECT_EQ(openssh_form(*digest), openssh_text) << form;
  }
  EXPECT_EQ(parse_host_key_digest(openssh_text), parse_host_key_digest(hex_text));
}

TEST(HostKeyDigest, RefusesMalformedText) {
  // Each entry breaks one rule: nothing after the prefix, 42 or 44 characters, a character outside
  // the alphabet, nonzero leftover bits, another prefix, 62 or 65 hex digits, a "g", and colons
  // that are doubled, leading or after an odd number of digits.
  const char* const bad[] = {
      "",
      "SHA256:",
      "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF",    // 42 characters
      "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU+",  // 44 characters
      "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSu!U",
      "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV",   // stray low bits
      "MD5:e3b0c44298fc1c149afbf4c8996fb924",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8555",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85g",
      "e3:b0::c4",
      ":e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "e3b:0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_host_key_digest(text).has_value()) << text;
}

TEST(HostKeyDigest, QuotedDigestIsRefusedWithAWordOfItsOwn) {
  for (const std::string quote : {"\"", "'"}) {
    const auto parsed = parse_host_key_digest(quote + std::string(openssh_text) + quote);
    ASSERT_FALSE(parsed.has_value()) << quote;
    // The exact text matters here: without the quote check the hex parser would refuse these
    // inputs too, but with a message that does not mention quotes.
    EXPECT_EQ(parsed.error(), "is wrapped in quotes, but a value is taken as it stands: write it without them");
  }
}

}  // namespace
}  // namespace kr250
