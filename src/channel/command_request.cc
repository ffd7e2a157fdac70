#include "channel/command_request.h"

#include "ssh/session_wait.h"

namespace kr250 {
namespace {

constexpr std::string_view exec_request = "exec";

}  // namespace

std::expected<CommandRequest, ErrorRecord> send_command(const DeviceSession& session, const Channel& channel,
                                                        std::string_view command, const Deadline& deadline) {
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
    const int rc = libssh2_channel_process_startup(channel.get(), exec_request.data(),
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

bool poll_command(const DeviceSession& session, const Channel& channel, CommandRequest& request) {
  if (request.answered()) return true;
  // The request is out: libssh2 only looks for its answer and takes no text.
  const int rc = libssh2_channel_process_startup(channel.get(), exec_request.data(),
                                                 static_cast<unsigned>(exec_request.size()), nullptr, 0);
  if (rc == LIBSSH2_ERROR_EAGAIN) return false;
  if (rc == 0) {
    request.state = CommandRequest::Accepted{};
  } else {
    request.state = make_ssh_error(session.raw(), rc);
  }
  return true;
}

std::expected<void, ErrorRecord> confirm_command(const DeviceSession& session, const Channel& channel,
                                                  CommandRequest& request, const Deadline& deadline) {
  auto answered = drive(session, deadline, [&]() -> Turned {
    return poll_command(session, channel, request) ? Turn::done : Turn::would_block;
  });
  if (!answered) return answered;
  if (const SshError* refused = request.refusal()) return std::unexpected(*refused);
  return {};
}

std::expected<void, ErrorRecord> start_command(const DeviceSession& session, const Channel& channel,
                                                std::string_view command, const Deadline& deadline) {
  auto request = send_command(session, channel, command, deadline);
  if (!request) return std::unexpected(std::move(request.error()));
  return confirm_command(session, channel, *request, deadline);
}

}  // namespace kr250
