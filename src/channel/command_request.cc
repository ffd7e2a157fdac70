#include "channel/channel.h"

#include "ssh/session_wait.h"

namespace kr250 {

std::expected<CommandRequest, ErrorRecord> Channel::send_command(std::string_view command,
                                                                 const Deadline& deadline) const {
  const DeviceSession& session = this->session();
  SessionCalls& calls = session.calls();
  auto text = c_string_for_libssh2(command);
  if (!text) return std::unexpected(std::move(text.error()));
  CommandRequest request;
  auto sent = drive(session, deadline, [&]() -> Turned {
    // libssh2 gives no sign of how far a request has got but its error: a
    // request not yet wholly handed to the socket (the socket is full, or a
    // key re-exchange the device started holds every new packet back) says
    // "would block" with that error set; once sent, it waits for the answer
    // without setting one. Data written on the channel before the request
    // is out would reach the device ahead of it, where it is dropped.
    calls.clear_last_error();
    const int rc = calls.exec(channel_, *text);
    if (rc == 0) {
      request.state = CommandRequest::Accepted{};
      return Turn::done;
    }
    if (rc != LIBSSH2_ERROR_EAGAIN) return std::unexpected(calls.error(rc));
    const bool still_sending =
        calls.last_errno() != 0 || (calls.block_directions() & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    return still_sending ? Turn::would_block : Turn::done;
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return request;
}

bool Channel::poll_command(CommandRequest& request) const {
  if (request.answered()) return true;
  // The request is out: libssh2 only looks for its answer and takes no text.
  const int rc = session_->calls().exec(channel_, std::nullopt);
  if (rc == LIBSSH2_ERROR_EAGAIN) return false;
  if (rc == 0) {
    request.state = CommandRequest::Accepted{};
  } else {
    request.state = session_->calls().error(rc);
  }
  return true;
}

std::expected<void, ErrorRecord> Channel::confirm_command(CommandRequest& request, const Deadline& deadline) const {
  auto answered = drive(session(), deadline, [&]() -> Turned {
    return poll_command(request) ? Turn::done : Turn::would_block;
  });
  if (!answered) return answered;
  if (const SshError* refused = request.refusal()) return std::unexpected(*refused);
  return {};
}

std::expected<void, ErrorRecord> Channel::start_command(std::string_view command, const Deadline& deadline) const {
  auto request = send_command(command, deadline);
  if (!request) return std::unexpected(std::move(request.error()));
  return confirm_command(*request, deadline);
}

ProcessEnd Channel::process_end() const {
  return {session_->calls().exit_status(channel_), session_->calls().exit_signal(channel_)};
}

}  // namespace kr250
