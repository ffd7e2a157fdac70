// Shown text (whatever the device sent), escaped or quoted, is one line of
// valid UTF-8 without C0 or C1 controls (ESC among them), DEL, or
// bidirectional controls, and its escapes read back to exactly the bytes
// the device sent.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/escape.h"
#include "base/utf8.h"

namespace {

bool shown_as_is(char32_t c) {
  return c >= 0x20 && !(c >= 0x7f && c <= 0x9f) && c != 0x2028 && c != 0x2029 &&
         !(c >= 0x202a && c <= 0x202e) && !(c >= 0x2066 && c <= 0x2069);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// The bytes an escaped text stands for; nullopt for an escape that the
// escaping never writes.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        if (i + 2 >= text.size()) return std::nullopt;
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
        break;
      }
      case 'u': {
        const auto close = text.find('}', i);
        if (i + 1 >= text.size() || text[i + 1] != '{' || close == std::string_view::npos) return std::nullopt;
        append_utf8(out, static_cast<char32_t>(std::stoul(std::string(text.substr(i + 2, close - i - 2)), nullptr, 16)));
        i = close;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = kr250::escaped(text);
  if (!kr250::is_valid_utf8(out)) std::abort();
  // Valid UTF-8 from here on: decode and judge each code point.
  for (std::size_t i = 0; i < out.size();) {
    const auto lead = static_cast<unsigned char>(out[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(out[i + k]) & 0x3f);
    if (!shown_as_is(c)) std::abort();
    i += length;
  }
  // The operator reads what the device sent, not something else.
  if (unescape(out) != text) std::abort();
  // Quoted text is the same escapes between two quotes, and no quote inside
  // is left unescaped.
  std::string quoted;
  kr250::append_quoted(quoted, text);
  if (quoted != "\"" + out + "\"") std::abort();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\') {
      ++i;
      continue;
    }
    if (out[i] == '"') std::abort();
  }
  return 0;
}
