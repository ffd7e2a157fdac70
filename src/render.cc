/*
 * Builds the text of error records. RecordWriter starts with the name, each field call appends
 * through begin_field, and finish closes the braces and gives the text away, so it is the last
 * call on a writer.
 */
#include "render.h"

#include <cstdio>

namespace kr250 {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass for a control
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

RecordWriter::RecordWriter(std::string_view name) : out_(name) {}

void RecordWriter::begin_field(std::string_view name) {
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
}

RecordWriter& RecordWriter::field(std::string_view name, std::int64_t value) {
  begin_field(name);
  out_ += std::to_string(value);
  return *this;
}

RecordWriter& RecordWriter::text_field(std::string_view name, std::string_view value) {
  begin_field(name);
  append_quoted(out_, value);
  return *this;
}

RecordWriter& RecordWriter::raw_field(std::string_view name, std::string_view value) {
  begin_field(name);
  out_ += value;
  return *this;
}

std::string RecordWriter::finish() {
  // Without fields no brace was opened: the record is its bare name.
  if (has_fields_) out_ += " }";
  return std::move(out_);
}

}  // namespace kr250
