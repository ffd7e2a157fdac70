#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

TEST(Utf8, JudgesWholeTexts) {
  struct Case {
    const char* name;
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "installed\n", true},
      {"two-byte", "gr\xc3\xbc\xc3\x9f", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"invalid bytes", "\xff\xfe\n", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated at end", "ok\xe2\x82", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
}

TEST(Utf8, SequencesSplitBetweenPiecesAreJoined) {
  const std::string_view text = "\xe2\x82\xac euro \xf0\x9f\x98\x80";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8Validator v;
    v.feed(text.substr(0, cut));
    v.feed(text.substr(cut));
    EXPECT_TRUE(v.finish()) << "cut at " << cut;
  }
  Utf8Validator bad;
  bad.feed("\xe2\x82");
  bad.feed("x");
  EXPECT_FALSE(bad.finish());
}

}  // namespace
}  // namespace kr250
