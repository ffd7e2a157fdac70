// Rendering of error records as one line of text.
//
// A record renders as its name followed by its fields in braces, each field
// as `name: value`; numbers in decimal, texts quoted with escapes so that a
// rendered record never spans more than one line, whatever a device sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kr250 {

// Appends `text` escaped, the one way every text that came from the device
// (its SSH banner, an scp sink's message, a command's standard error,
// libssh2's messages) reaches the console: `"` and `\` are preceded by a
// backslash, line feeds, carriage returns and tabs become \n, \r and \t,
// every other C0 or C1 control, DEL, U+2028/U+2029 and the bidirectional
// controls U+202A to U+202E and U+2066 to U+2069 become \u{XX}, and a byte
// that is not part of valid UTF-8 becomes \xXX. The result is one line of
// valid UTF-8 that a terminal shows as it is, and tells the bytes it came
// from.
void append_escaped(std::string& out, std::string_view text);

// `text` escaped as append_escaped does.
[[nodiscard]] std::string escaped(std::string_view text);

// Appends `text` escaped as append_escaped does, in double quotes.
void append_quoted(std::string& out, std::string_view text);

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
