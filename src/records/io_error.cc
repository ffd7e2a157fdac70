/*
 * Reads and renders the three-way variant inside IoError. kind() and the full render go through
 * std::visit, so each alternative must have a `kind` member and its own Renderer overload, or the
 * code does not compile. render_short instead tests the alternatives one after another.
 */
#include "records/io_error.h"

#include "records/render.h"

namespace kr250 {

std::string_view kind_name(ErrorKind kind) {
  // There is no default case, so compilers that check switches over enums can warn when a new kind
  // has no name here.
  switch (kind) {
    case ErrorKind::not_found: return "NotFound";
    case ErrorKind::permission_denied: return "PermissionDenied";
    case ErrorKind::connection_refused: return "ConnectionRefused";
    case ErrorKind::connection_reset: return "ConnectionReset";
    case ErrorKind::connection_aborted: return "ConnectionAborted";
    case ErrorKind::host_unreachable: return "HostUnreachable";
    case ErrorKind::network_unreachable: return "NetworkUnreachable";
    case ErrorKind::timed_out: return "TimedOut";
    case ErrorKind::would_block: return "WouldBlock";
    case ErrorKind::write_zero: return "WriteZero";
    case ErrorKind::invalid_data: return "InvalidData";
    case ErrorKind::invalid_input: return "InvalidInput";
    case ErrorKind::out_of_memory: return "OutOfMemory";
    case ErrorKind::other: return "Other";
    case ErrorKind::uncategorized: return "Uncategorized";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "Uncategorized";
}

ErrorKind IoError::kind() const {
  return std::visit([](const auto& r) { return r.kind; }, repr);
}

// Fixed keeps a view and not a copy, so the text behind `message` must outlive the IoError; a
// string literal does.
IoError fixed_io_error(ErrorKind kind, std::string_view message) {
  return IoError{IoError::Fixed{kind, message}};
}

std::string render(const IoError& error) {
  struct Renderer {
    std::string operator()(const IoError::Os& e) const {
      return RecordWriter("IoError::Os")
          .field("code", e.code)
          .raw_field("kind", kind_name(e.kind))
          .text_field("message", e.message)
          .finish();
    }
    std::string operator()(const IoError::Wrapped& e) const {
      return RecordWriter("IoError::Wrapped")
          .raw_field("kind", kind_name(e.kind))
          .text_field("error", e.error)
          .finish();
    }
    std::string operator()(const IoError::Fixed& e) const {
      return RecordWriter("IoError::Fixed")
          .raw_field("kind", kind_name(e.kind))
          .text_field("message", e.message)
          .finish();
    }
  };
  return std::visit(Renderer{}, error.repr);
}

// Only Os adds its number, as in "No such file or directory (os error 2)"; the other two give
// their text alone, without the kind.
std::string render_short(const IoError& error) {
  if (const auto* os = std::get_if<IoError::Os>(&error.repr)) {
    return os->message + " (os error " + std::to_string(os->code) + ")";
  }
  if (const auto* wrapped = std::get_if<IoError::Wrapped>(&error.repr)) return wrapped->error;
  // Os and Wrapped are ruled out by now, so std::get finds Fixed. A fourth alternative would need
  // its own test above, or this line would throw std::bad_variant_access.
  return std::string(std::get<IoError::Fixed>(error.repr).message);
}

}  // namespace kr250
