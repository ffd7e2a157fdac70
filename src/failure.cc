/*
 * Turns a failed step into one diagnostic on the console and ends the run by exception. fail()
 * renders the record and picks its hint; report_and_abort() writes the text and throws RunAborted,
 * which run() in src/main.cc turns into the failure exit status.
 */
#include "failure.h"

#include "console.h"
#include "source_path.h"

namespace kr250 {
namespace {

std::string hint_of(const ErrorRecord& record, std::string_view step_hint) {
  // A record type listed here brings its own hint, which replaces the step's hint; step_hint
  // serves the remaining types.
  if (const auto* e = std::get_if<HostKeyMismatch>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<SettingError>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<ScpSinkError>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<CommandFailed>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<ConnectionLost>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<DeviceBusy>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<PackageRefused>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<SigningKeysExpired>(&record)) return hint_for(*e);
  return std::string(step_hint);
}

[[noreturn]] void report_and_abort(std::string_view context, std::string_view record_text,
                                   std::string_view hint, const std::source_location& where) {
  std::string text = diagnostic_line(context, record_text, where);
  text.push_back('\n');
  if (!hint.empty()) {
    text += "hint: ";
    text += hint;
    text.push_back('\n');
  }
  // Write before the throw: RunAborted carries no text, so the catch in run() has nothing left to
  // print.
  write_diagnostic(text);
  throw RunAborted{};
}

}  // namespace

std::string render(const ErrorRecord& record) {
  // Each alternative needs its own render overload: without one it can convert back to ErrorRecord
  // and call this function again without end.
  return std::visit([](const auto& e) { return render(e); }, record);
}

std::string diagnostic_line(std::string_view context, std::string_view record_text,
                            const std::source_location& where) {
  std::string line = "thread 'main' failed: ";
  line += context;
  line += ": ";
  line += record_text;
  line += " at ";
  line += repository_relative(where.file_name());
  line += ':';
  line += std::to_string(where.line());
  line += ':';
  line += std::to_string(where.column());
  return line;
}

void fail(const ErrorRecord& record, const StepInfo& info, const std::source_location& where) {
  // The views point into temporaries of this call expression, so report_and_abort() must not keep
  // them.
  report_and_abort(info.context, render(record), hint_of(record, info.hint), where);
}

void check_printed(std::expected<void, IoError>&& printed, const std::source_location& where) {
  if (!printed) report_and_abort("failed printing to stdout", render_short(printed.error()), {}, where);
}

}  // namespace kr250
