// Quoted text is one line that a terminal shows as it is, whatever the
// input: valid UTF-8 in double quotes, without line breaks, C0 or C1
// controls, DEL, or bidirectional controls.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "render.h"
#include "utf8.h"

namespace {

bool shown_as_is(char32_t c) {
  return c >= 0x20 && !(c >= 0x7f && c <= 0x9f) && c != 0x2028 && c != 0x2029 &&
         !(c >= 0x202a && c <= 0x202e) && !(c >= 0x2066 && c <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  kr250::append_quoted(out, text);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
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
  // An unescaped quote appears only at the ends.
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    if (out[i] == '\\') {
      ++i;
      continue;
    }
    if (out[i] == '"') std::abort();
  }
  return 0;
}
