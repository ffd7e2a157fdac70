/*
 * Ends a run that failed: fail and check_printed turn the error into text, and report_and_abort
 * writes it with its hint, marks the run failing and throws RunAborted. Diagnostic and hint go out
 * in one write_diagnostic call.
 */
#include "run/check_step.h"

#include "platform/console.h"
#include "run/hints.h"

namespace kr250 {
namespace {

[[noreturn]] void report_and_abort(std::string_view context, std::string_view record_text,
                                   std::string_view hint, RunState& run, const std::source_location& where) {
  std::string text = diagnostic_line(context, record_text, where);
  text.push_back('\n');
  if (!hint.empty()) {
    text += "hint: ";
    text += hint;
    text.push_back('\n');
  }
  write_diagnostic(text);
  // Must be set before the throw, because the owners are released while the stack unwinds and need
  // it by then.
  run.failing = true;
  throw RunAborted{};
}

}  // namespace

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

std::string repository_relative(std::string_view file_name) {
  std::string name(file_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.starts_with("src/")) return name;
  // The last match counts: D:/src/kr250-update/src/run/main.cc is cut to src/run/main.cc. The + 1
  // below drops the slash in front.
  const auto src = name.rfind("/src/");
  // The name is returned as it came, with its backslashes.
  if (src == std::string::npos) return std::string(file_name);
  return name.substr(src + 1);
}

void fail(const ErrorRecord& error, RunState& run, std::string_view context,
          const std::source_location& where) {
  report_and_abort(context, render(error), hint_for(error, run.device), run, where);
}

void check_printed(std::expected<void, IoError>&& printed, RunState& run, const std::source_location& where) {
  if (!printed) report_and_abort("failed printing to stdout", render_short(printed.error()), {}, run, where);
}

}  // namespace kr250
