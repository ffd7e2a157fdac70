// Rendering of error records as one line of text.
//
// A record renders as its name followed by its fields in braces, each field
// as `name: value`; numbers in decimal, texts quoted with escapes
// (base/escape.h) so that a rendered record never spans more than one line,
// whatever a device sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kr250 {

// Builds `Name { a: 1, b: "x" }`.
class RecordWriter {
 public:
  explicit RecordWriter(std::string_view name);
  RecordWriter& field(std::string_view name, std::int64_t value);
  RecordWriter& text_field(std::string_view name, std::string_view value);
  // A field whose value is written as it is (a kind name, say).
  RecordWriter& raw_field(std::string_view name, std::string_view value);
  [[nodiscard]] std::string finish();

 private:
  void begin_field(std::string_view name);
  std::string out_;
  bool has_fields_ = false;
};

}  // namespace kr250
