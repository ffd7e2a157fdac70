// UTF-8 validation, whole texts or streams fed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kr250 {

// Validates a byte stream that arrives in pieces of any size, without keeping
// it: a sequence split between two pieces is judged once it is complete.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
class Utf8Validator {
 public:
  void feed(std::span<const std::byte> bytes);
  void feed(std::string_view text);
  // True when everything fed is valid UTF-8 and no sequence is left unfinished.
  [[nodiscard]] bool finish() const { return valid_ && needed_ == 0; }

 private:
  bool valid_ = true;
  int needed_ = 0;             // continuation bytes still expected
  std::uint8_t lower_ = 0x80;  // allowed range of the next continuation byte
  std::uint8_t upper_ = 0xbf;
};

[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace kr250
