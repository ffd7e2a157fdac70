// The one way a run ends early.
//
// Every fallible step hands its result to check_step where the phase makes
// the step. A failed check writes one diagnostic line to standard error (and
// a hint line where the operator can act on it), then throws RunAborted. The
// stack unwinds through the owners, which release what the failing phase
// holds newest first, each giving its connection up first so that no
// release waits for the device; main catches RunAborted and ends the process
// with exit status 101.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "records/failure.h"

namespace kr250 {

inline constexpr int failure_exit_status = 101;

inline constexpr std::string_view generic_context =
    "a step of the update returned an error instead of a value";

// Thrown by the failure path after the diagnostic is written; caught by main.
struct RunAborted {};

struct StepInfo {
  std::string_view context = generic_context;
  // What the operator can do about it; empty for none. Records that carry
  // their own hint (settings, host key, the device's refusals, a lost
  // connection, a device another run holds, the signing keys) show theirs
  // instead.
  std::string_view hint = {};
};

// The diagnostic line, without its line feed.
[[nodiscard]] std::string diagnostic_line(std::string_view context, std::string_view record_text,
                                          const std::source_location& where);

// A source file's name as the repository names it ("src/run/upload.cc"),
// from whatever the compiler recorded: an absolute path, with backslashes on
// Windows, is cut to its last "src" directory. Other names stay as they are.
[[nodiscard]] std::string repository_relative(std::string_view file_name);

[[noreturn]] void fail(const ErrorRecord& record, const StepInfo& info,
                       const std::source_location& where);

// Ends the run when a status line could not be printed, showing the short
// form of its IoError.
void check_printed(std::expected<void, IoError>&& printed,
                   const std::source_location& where = std::source_location::current());

template <class T, class E>
[[nodiscard]] T check_step(std::expected<T, E>&& result, const StepInfo& info = {},
                           const std::source_location& where = std::source_location::current()) {
  if (!result) fail(to_record(std::move(result.error())), info, where);
  return std::move(*result);
}

template <class E>
void check_step(std::expected<void, E>&& result, const StepInfo& info = {},
                const std::source_location& where = std::source_location::current()) {
  if (!result) fail(to_record(std::move(result.error())), info, where);
}

}  // namespace kr250
