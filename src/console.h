// The console: status lines on standard output, the diagnostic on standard
// error. The only place that writes to either.
#pragma once

#include <string_view>

namespace kr250 {

// Prepares the process's console: a write to a closed pipe becomes an error
// of that write instead of a signal, and on Windows standard output is
// switched to binary so that no carriage return is added.
void init_console();

// Writes `text` and a line feed to standard output at once, so the operator
// sees each step as it happens. Without a valid standard output the line is
// discarded; any other failure ends the run through the failure path.
void print_line(std::string_view text);

// Writes `text` to standard error, unbuffered. A failure is ignored: there
// is nowhere left to report it.
void write_diagnostic(std::string_view text) noexcept;

}  // namespace kr250
