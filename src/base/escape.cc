#include "base/escape.h"

#include <cstdio>

namespace kr250 {
namespace {

// The length of the valid UTF-8 sequence at the start of `text` and its code
// point; 0 when the first byte does not start one.
struct Decoded {
  std::size_t length;
  char32_t code_point;
};

Decoded decode_one(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return {1, first};
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xbf;
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
    value = first & 0x1f;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    value = first & 0x0f;
    if (first == 0xe0) lower = 0xa0;  // overlong
    if (first == 0xed) upper = 0x9f;  // surrogates
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    value = first & 0x07;
    if (first == 0xf0) lower = 0x90;  // overlong
    if (first == 0xf4) upper = 0x8f;  // above U+10FFFF
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(i);
    if (c < lower || c > upper) return {0, 0};
    lower = 0x80;
    upper = 0xbf;
    value = (value << 6) | (c & 0x3f);
  }
  return {length, value};
}

// Characters that a terminal acts on instead of showing: C0 and C1 controls,
// DEL, the line and paragraph separators, and the bidirectional embeddings,
// overrides and isolates, which reorder what follows them on the screen.
bool must_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void append_hex(std::string& out, const char* format, unsigned value) {
  char escaped[16];
  std::snprintf(escaped, sizeof escaped, format, value);
  out += escaped;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (d.length == 0) {
      append_hex(out, "\\x%02x", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    switch (d.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (must_escape(d.code_point)) {
          append_hex(out, "\\u{%x}", static_cast<unsigned>(d.code_point));
        } else {
          out.append(text.substr(0, d.length));
        }
    }
    text.remove_prefix(d.length);
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

}  // namespace kr250
