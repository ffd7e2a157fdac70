/*
 * Builds a record's text piece by piece in `out_`. Each field method calls begin_field, which
 * opens the brace or adds a comma depending on `has_fields_`, then appends its value; finish
 * closes the brace.
 */
#include "records/render.h"

#include "base/escape.h"

namespace kr250 {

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

// Moves the text out, so call it once and last.
std::string RecordWriter::finish() {
  if (has_fields_) out_ += " }";
  return std::move(out_);
}

}  // namespace kr250
