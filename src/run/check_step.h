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

#include <concepts>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "records/failure.h"
#include "run/hints.h"

namespace kr250 {

inline constexpr int failure_exit_status = 101;

inline constexpr std::string_view generic_context =
    "a step of the update returned an error instead of a value";

// Thrown by the failure path after the diagnostic is written; caught by main.
struct RunAborted {};

// What the failure path needs to know of the run: what the device holds,
// which chooses the hint. The phases move it on as their steps succeed.
struct RunState {
  DeviceState device = DeviceState::untouched;
  // Set by the failure path once the diagnostic is written: what is
  // released while the run unwinds belongs to a phase that failed, and its
  // session gives the connection up first.
  bool failing = false;
};

// The diagnostic line, without its line feed.
[[nodiscard]] std::string diagnostic_line(std::string_view context, std::string_view record_text,
                                          const std::source_location& where);

// A source file's name as the repository names it ("src/run/upload.cc"),
// from whatever the compiler recorded: an absolute path, with backslashes on
// Windows, is cut to its last "src" directory. Other names stay as they are.
[[nodiscard]] std::string repository_relative(std::string_view file_name);

// The failure path: writes the diagnostic of `error` with `context` at
// `where`, and its hint, marks `run` failing, then ends the run.
[[noreturn]] void fail(const ErrorRecord& error, RunState& run, std::string_view context,
                       const std::source_location& where);

// Ends the run when a status line could not be printed, showing the short
// form of its IoError.
void check_printed(std::expected<void, IoError>&& printed, RunState& run,
                   const std::source_location& where = std::source_location::current());

// The value of a step that worked; the failure path for one that failed.
// `context` says what the step returned instead of a value.
template <class T, class E>
  requires std::constructible_from<ErrorRecord, E&&>
[[nodiscard]] T check_step(std::expected<T, E>&& result, RunState& run,
                           std::string_view context = generic_context,
                           const std::source_location& where = std::source_location::current()) {
  if (!result) fail(ErrorRecord(std::move(result.error())), run, context, where);
  return std::move(*result);
}

template <class E>
  requires std::constructible_from<ErrorRecord, E&&>
void check_step(std::expected<void, E>&& result, RunState& run, std::string_view context = generic_context,
                const std::source_location& where = std::source_location::current()) {
  if (!result) fail(ErrorRecord(std::move(result.error())), run, context, where);
}

}  // namespace kr250
