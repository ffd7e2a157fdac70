#include "console.h"

#include <string>

#include "console_stream.h"
#include "failure.h"
#include "io_error.h"

namespace kr250 {

void init_console() { init_standard_streams(); }

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const int error = write_all(StandardStream::output, line);
  if (error == 0 || error == missing_stream_error()) return;
  fail_short("failed printing to stdout", io_error_from_os(error));
}

void write_diagnostic(std::string_view text) noexcept { (void)write_all(StandardStream::error, text); }

}  // namespace kr250
