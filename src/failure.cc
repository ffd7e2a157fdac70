#include "failure.h"

#include "console.h"
#include "link_watch.h"
#include "socket.h"

namespace kr250 {
namespace {

std::string hint_of(const ErrorRecord& record, std::string_view step_hint) {
  if (const auto* e = std::get_if<HostKeyMismatch>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<SettingError>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<ScpSinkError>(&record)) return hint_for(*e);
  if (const auto* e = std::get_if<CommandFailed>(&record)) return hint_for(*e);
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
  write_diagnostic(text);
  // Whatever failed, the device may be the reason: every connection is given
  // up before the stack unwinds, so each release on the way out ends at once.
  abandon_every_link();
  shut_down_every_socket();
  throw RunAborted{};
}

}  // namespace

std::string render(const ErrorRecord& record) {
  return std::visit([](const auto& e) { return render(e); }, record);
}

std::string repository_relative(std::string_view file_name) {
  std::string name(file_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.starts_with("src/")) return name;
  const auto src = name.rfind("/src/");
  if (src == std::string::npos) return std::string(file_name);
  return name.substr(src + 1);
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
  // A step that failed because the connection went shows the loss: the
  // step's own error is only its consequence, and the loss's hint says what
  // the device is left with.
  if (const auto lost = lost_connection()) report_and_abort(info.context, render(*lost), hint_for(*lost), where);
  report_and_abort(info.context, render(record), hint_of(record, info.hint), where);
}

void check_printed(std::expected<void, IoError>&& printed, const std::source_location& where) {
  if (!printed) report_and_abort("failed printing to stdout", render_short(printed.error()), {}, where);
}

}  // namespace kr250
