/*
 * Answers questions about a failed step by looking at which record it holds, and renders that
 * record.
 */
#include "records/failure.h"

namespace kr250 {

int ErrorRecord::ssh_code() const {
  const auto* ssh = get<SshError>();
  return ssh != nullptr ? ssh->code : 0;
}

bool ErrorRecord::timed_out() const {
  const auto* io = get<IoError>();
  return io != nullptr && io->kind() == ErrorKind::timed_out;
}

std::string ErrorRecord::message() const {
  if (const auto* ssh = get<SshError>()) return ssh->msg;
  if (const auto* io = get<IoError>()) return render_short(*io);
  return render(*this);
}

std::string render(const ErrorRecord& error) {
  // Every record type needs its own render overload: without one, the record would convert back to
  // ErrorRecord and this call would recurse.
  return std::visit([](const auto& e) { return render(e); }, error.record);
}

}  // namespace kr250
