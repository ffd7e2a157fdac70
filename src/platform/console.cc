/*
 * Keeps one redrawable row on standard error and makes other output give way to it. Drawing
 * records how many columns were covered, and clearing blanks that many before print_line or
 * write_diagnostic writes its text. The state is plain globals without a lock, so calls must not
 * overlap between threads.
 */
#include "platform/console.h"

#include <algorithm>

#include "platform/os_error.h"

namespace kr250 {
namespace {

// The progress line's state: whether it is on, and how many columns of the
// current row it covers (0: nothing shown).
bool status_line_on = false;
std::size_t status_line_width = 0;
std::uint64_t status_lines = 0;

}  // namespace

using platform::StandardStream;
using platform::write_all;

void init_console() { platform::init_standard_streams(); }

void enable_status_line(bool on) {
  if (!on) clear_status_line();
  status_line_on = on;
}

void show_status_line(std::string_view text) {
  if (!status_line_on) return;
  std::string line(1, '\r');
  line += fit_to_width(std::string(text), stderr_columns());
  const std::size_t width = line.size() - 1;
  // Blanks over what a longer previous line left.
  if (width < status_line_width) line.append(status_line_width - width, ' ');
  // Holds the widest extent since the last clear: after 10 columns, a text of 6 gets 4 blanks and
  // the width stays 10.
  status_line_width = std::max(width, status_line_width);
  (void)write_all(StandardStream::error, line);
}

void clear_status_line() noexcept {
  if (status_line_width == 0) return;
  // Building the blanks can throw, which noexcept would turn into termination; the width is reset
  // either way.
  try {
    std::string blank = "\r";
    blank.append(status_line_width, ' ');
    blank.push_back('\r');
    (void)write_all(StandardStream::error, blank);
  } catch (...) {
  }
  status_line_width = 0;
}

std::expected<void, IoError> print_line(std::string_view text) {
  clear_status_line();
  std::string line(text);
  line.push_back('\n');
  ++status_lines;
  const int error = write_all(StandardStream::output, line);
  if (error == 0 || error == platform::missing_stream_error()) return {};
  return std::unexpected(io_error_from_os(error));
}

std::uint64_t status_lines_printed() { return status_lines; }

std::string fit_to_width(std::string line, int columns) {
  if (columns > 0 && line.size() >= static_cast<std::size_t>(columns)) line.resize(static_cast<std::size_t>(columns - 1));
  return line;
}

void write_diagnostic(std::string_view text) noexcept {
  clear_status_line();
  (void)write_all(StandardStream::error, text);
}

}  // namespace kr250
