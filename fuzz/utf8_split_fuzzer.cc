// The UTF-8 validator fed in random pieces judges as a whole-text
// reference does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"

namespace {

// Decodes each sequence to its code point and judges that: the shortest
// form, no surrogate, nothing above U+10FFFF.
bool reference_valid(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The masks look only at the length bits, so leads such as 0xc0 or 0xf5 pass here and are
    // caught by the value check below.
    if ((lead & 0xe0) == 0xc0) {
      length = 2;
      value = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      value = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid, and this check also keeps the reads
    // below within the text.
    if (i + static_cast<std::size_t>(length) > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xc0) != 0x80) return false;
      value = (value << 6) | (c & 0x3f);
    }
    // C0 AF decodes to 0x2f, below the 0x80 that two bytes must reach, so it is rejected as
    // overlong; ED A0 80 decodes to 0xd800, a surrogate.
    const std::uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < shortest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto pieces = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
  std::string whole;
  kr250::Utf8Validator split;
  for (std::size_t i = 0; i < pieces && provider.remaining_bytes() > 0; ++i) {
    // A piece can end inside a sequence, so the validator has to carry its state from one feed to
    // the next.
    const std::string piece = provider.ConsumeRandomLengthString(64);
    split.feed(piece);
    whole += piece;
  }
  const std::string rest = provider.ConsumeRemainingBytesAsString();
  split.feed(rest);
  whole += rest;
  const bool expected = reference_valid(whole);
  if (split.finish() != expected || kr250::is_valid_utf8(whole) != expected) std::abort();
  return 0;
}
