// The console: status lines on standard output, the diagnostic and the
// progress line on standard error, and whether standard error is a terminal.
// The only place that writes to either.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "records/io_error.h"

namespace kr250 {

// Prepares the process's console: a write to a closed pipe becomes an error
// of that write instead of a signal, and on Windows standard output is
// switched to binary so that no carriage return is added.
void init_console();

// Writes `text` and a line feed to standard output at once, so the operator
// sees each step as it happens; a missing standard output discards the line.
[[nodiscard]] std::expected<void, IoError> print_line(std::string_view text);

// True when standard error is a terminal (a console window on Windows): only
// then is a line redrawn in place on it. A pipe or a file is never one.
[[nodiscard]] bool stderr_is_terminal();

// Columns of the terminal on standard error; 0 when unknown.
[[nodiscard]] int stderr_columns();

// The progress line: one line on standard error, redrawn in place, for an
// operator at a terminal. Off until enable_status_line(true); the caller
// decides (stderr_is_terminal, KR250_PROGRESS). While it is off, nothing
// here writes a byte.
void enable_status_line(bool on);

// Draws `text` over the progress line (cut to the terminal's width).
void show_status_line(std::string_view text);

// `line` cut so that it fits a terminal `columns` wide without wrapping (one
// column is kept free); columns <= 0 means unknown and keeps the line.
[[nodiscard]] std::string fit_to_width(std::string line, int columns);

// Erases the progress line and puts the cursor back to the start of its row.
// print_line and write_diagnostic do this first, so no status line or
// diagnostic ever shares a row with a meter.
void clear_status_line() noexcept;

// How many status lines print_line has written so far.
[[nodiscard]] std::uint64_t status_lines_printed();

// Writes `text` to standard error, unbuffered. A failure is ignored: there
// is nowhere left to report it.
void write_diagnostic(std::string_view text) noexcept;

// The platform's side of the console (console_posix.cc, console_windows.cc),
// for console.cc.
namespace platform {

enum class StandardStream { output = 1, error = 2 };

// Writes all of `text`, UTF-8, to the stream; 0 on success, else the
// operating system's error number. An interrupted write is retried.
[[nodiscard]] int write_all(StandardStream stream, std::string_view text) noexcept;

// The error number of a write to a stream the process was started without.
[[nodiscard]] int missing_stream_error() noexcept;

// The platform part of init_console.
void init_standard_streams() noexcept;

}  // namespace platform

}  // namespace kr250
