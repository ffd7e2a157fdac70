// The console: status lines on standard output, the diagnostic on standard
// error. The only place that writes to either.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "io_error.h"

namespace kr250 {

// Prepares the process's console: a write to a closed pipe becomes an error
// of that write instead of a signal, and on Windows standard output is
// switched to binary so that no carriage return is added.
void init_console();

// Writes `text` and a line feed to standard output at once, so the operator
// sees each step as it happens; a missing standard output discards the line.
[[nodiscard]] std::expected<void, IoError> print_line(std::string_view text);

// The progress line: one line on standard error, redrawn in place, for an
// operator at a terminal. Off until enable_status_line(true); the caller
// decides (terminal.h, KR250_PROGRESS). While it is off, nothing here writes
// a byte.
void enable_status_line(bool on);

// Draws `text` over the progress line (cut to the terminal's width).
void show_status_line(std::string_view text);

// Erases the progress line and puts the cursor back to the start of its row.
// print_line and write_diagnostic do this first, so no status line or
// diagnostic ever shares a row with a meter.
void clear_status_line() noexcept;

// How many status lines print_line has written so far.
[[nodiscard]] std::uint64_t status_lines_printed();

// Writes `text` to standard error, unbuffered. A failure is ignored: there
// is nowhere left to report it.
void write_diagnostic(std::string_view text) noexcept;

}  // namespace kr250
