/*
 * Answers questions about a failed step by looking at which alternative its variant holds;
 * message_of tries the other two first, so its final std::get finds a ConnectionLost.
 */
#include "records/step_error.h"

namespace kr250 {

bool is_timed_out(const StreamError& error) {
  const auto* io = std::get_if<IoError>(&error);
  return io != nullptr && io->kind() == ErrorKind::timed_out;
}

int ssh_code_of(const SessionError& error) {
  const auto* ssh = std::get_if<SshError>(&error);
  return ssh != nullptr ? ssh->code : 0;
}

std::string message_of(const SessionError& error) {
  if (const auto* ssh = std::get_if<SshError>(&error)) return ssh->msg;
  if (const auto* io = std::get_if<IoError>(&error)) return render_short(*io);
  return render(std::get<ConnectionLost>(error));
}

}  // namespace kr250
