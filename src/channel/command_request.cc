#include "channel/channel.h"

#include "ssh/session_wait.h"

namespace kr250 {
namespace {

constexpr std::string_view exec_request = "exec";

}  // namespace

std::expected<CommandRequest, ErrorRecord> Channel::send_command(std::string_view command,
                                                                 const Deadline& deadline) const {
  const DeviceSession& session = this->session();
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
    libssh2_session_set_last_error(session.raw(), 0, nullptr);
    const int rc = libssh2_channel_process_startup(channel_, exec_request.data(),
                                                   static_cast<unsigned>(exec_request.size()), text->data(),
                                                   static_cast<unsigned>(text->size()));
    if (rc == 0) {
      request.state = CommandRequest::Accepted{};
      return Turn::done;
    }
    if (rc != LIBSSH2_ERROR_EAGAIN) return std::unexpected(make_ssh_error(session.raw(), rc));
    const bool still_sending =
        libssh2_session_last_errno(session.raw()) != 0 ||
        (libssh2_session_block_directions(session.raw()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    return still_sending ? Turn::would_block : Turn::done;
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return request;
}

bool Channel::poll_command(CommandRequest& request) const {
  if (request.answered()) return true;
  // The request is out: libssh2 only looks for its answer and takes no text.
  const int rc = libssh2_channel_process_startup(channel_, exec_request.data(),
                                                 static_cast<unsigned>(exec_request.size()), nullptr, 0);
  if (rc == LIBSSH2_ERROR_EAGAIN) return false;
  if (rc == 0) {
    request.state = CommandRequest::Accepted{};
  } else {
    request.state = make_ssh_error(session_->raw(), rc);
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
  ProcessEnd end;
  // libssh2 reports an exit status of 0 when none came: only one that
  // arrived counts.
  if (libssh2_channel_has_exit_status(channel_) == 1) end.exit_status = libssh2_channel_get_exit_status(channel_);
  char* signal = nullptr;
  std::size_t signal_length = 0;
  libssh2_channel_get_exit_signal(channel_, &signal, &signal_length, nullptr, nullptr, nullptr, nullptr);
  if (signal != nullptr) {
    end.exit_signal.emplace(signal, signal_length);
    libssh2_free(session_->raw(), signal);
  }
  return end;
}

}  // namespace kr250
