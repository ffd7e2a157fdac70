/*
 * Renders the three records of device outcomes, with fields in the order of the calls. Text from
 * the device goes through text_field, whose escaping keeps the record on one line.
 */
#include "records/remote_outcome.h"

#include "records/render.h"

namespace kr250 {

std::string render(const ScpSinkError& error) {
  return RecordWriter("ScpSinkError")
      .text_field("path", error.path)
      .field("status", error.status)
      .text_field("message", error.message)
      .finish();
}

std::string render(const CommandFailed& error) {
  return RecordWriter("CommandFailed")
      .text_field("command", error.command)
      .text_field("outcome", error.outcome)
      .text_field("stderr_tail", error.stderr_tail)
      .finish();
}

// An empty `key` is still written as a field, since text_field does not leave out empty values.
std::string render(const PackageRefused& error) {
  return RecordWriter("PackageRefused")
      .text_field("reason", error.reason)
      .text_field("key", error.key)
      .text_field("trusted", error.trusted)
      .text_field("stderr_tail", error.stderr_tail)
      .finish();
}

}  // namespace kr250
