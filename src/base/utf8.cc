#include "base/utf8.h"

namespace kr250 {

void Utf8Validator::feed(std::span<const std::byte> bytes) {
  for (const std::byte b : bytes) {
    if (!valid_) return;
    const auto c = static_cast<std::uint8_t>(b);
    if (needed_ > 0) {
      if (c < lower_ || c > upper_) {
        valid_ = false;
        return;
      }
      lower_ = 0x80;
      upper_ = 0xbf;
      --needed_;
      continue;
    }
    if (c < 0x80) continue;
    if (c >= 0xc2 && c <= 0xdf) {
      needed_ = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      needed_ = 2;
      if (c == 0xe0) lower_ = 0xa0;  // overlong
      if (c == 0xed) upper_ = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      needed_ = 3;
      if (c == 0xf0) lower_ = 0x90;  // overlong
      if (c == 0xf4) upper_ = 0x8f;  // above U+10FFFF
    } else {
      valid_ = false;
    }
  }
}

void Utf8Validator::feed(std::string_view text) {
  feed(std::as_bytes(std::span(text.data(), text.size())));
}

bool is_valid_utf8(std::string_view text) {
  Utf8Validator v;
  v.feed(text);
  return v.finish();
}

}  // namespace kr250
