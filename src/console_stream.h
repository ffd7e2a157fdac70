// The platform's side of the console: writing bytes to standard output or
// standard error. Used by console.cc only.
#pragma once

#include <string_view>

namespace kr250 {

enum class StandardStream { output = 1, error = 2 };

// Writes all of `text`, UTF-8, to the stream; 0 on success, else the
// operating system's error number. An interrupted write is retried.
[[nodiscard]] int write_all(StandardStream stream, std::string_view text) noexcept;

// The error number of a write to a stream the process was started without.
[[nodiscard]] int missing_stream_error() noexcept;

// The platform part of init_console.
void init_standard_streams() noexcept;

}  // namespace kr250
