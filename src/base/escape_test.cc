#include "base/escape.h"

#include <gtest/gtest.h>

namespace kr250 {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

TEST(EscapedText, IsOneLineThatATerminalShowsAsItIs) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"plain", "gpg: decryption failed", "gpg: decryption failed"},
      {"quote and backslash", R"(a "b" \c)", R"(a \"b\" \\c)"},
      {"line breaks and tab", "a\nb\r\tc", R"(a\nb\r\tc)"},
      {"other C0 controls and DEL", "\x01\x1b[2J\x7f", R"(\u{1}\u{1b}[2J\u{7f})"},
      {"banner that sets the title and clears the screen",
       "SSH-2.0-OpenSSH_8.4p1 \x1b]0;owned\x07\x1b[2J\r\x1b[1A",
       R"(SSH-2.0-OpenSSH_8.4p1 \u{1b}]0;owned\u{7}\u{1b}[2J\r\u{1b}[1A)"},
      {"NUL", std::string_view("a\0b", 3), R"(a\u{0}b)"},
      {"C1 controls", "\xc2\x80x\xc2\x9b" "2J\xc2\x9f", R"(\u{80}x\u{9b}2J\u{9f})"},
      {"first printable after C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"right-to-left override", "file\xe2\x80\xaetxt.exe", R"(file\u{202e}txt.exe)"},
      {"embeddings and pop", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       R"(\u{202a}\u{202b}\u{202c}\u{202d})"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       R"(\u{2066}\u{2067}\u{2068}\u{2069})"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"(a\u{2028}b\u{2029})"},
      {"neighbours of the bidi controls stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\\u{2029}\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"non-ASCII text stays", "Zugriff verweigert: \xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x91",
       "Zugriff verweigert: \xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x91"},
      {"lone continuation byte", "a\x9b" "b", R"(a\x9bb)"},
      {"C1 as Latin-1 byte", "\x85", R"(\x85)"},
      {"8-bit CSI before a sequence", "\x9b" "2J", R"(\x9b2J)"},
      {"truncated sequence at the end", "a\xe2\x80", R"(a\xe2\x80)"},
      {"overlong NUL", "\xc0\x80", R"(\xc0\x80)"},
      {"overlong ESC", "\xc0\x9b", R"(\xc0\x9b)"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text), c.shown) << c.name;
    const std::string in_quotes = quoted(c.text);
    EXPECT_TRUE(in_quotes.size() >= 2 && in_quotes.front() == '"' && in_quotes.back() == '"' &&
                std::string_view(in_quotes).substr(1, in_quotes.size() - 2) == c.shown)
        << c.name << " (quoted): " << in_quotes;
  }
}

}  // namespace
}  // namespace kr250
