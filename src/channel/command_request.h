// An "exec" request on a channel and the device's answer to it.
#pragma once

#include <expected>
#include <string_view>
#include <variant>

#include "base/deadline.h"
#include "channel/channel.h"
#include "records/ssh_error.h"
#include "records/failure.h"
#include "ssh/device_session.h"

namespace kr250 {

// An "exec" request that is out on the wire, and the device's answer once
// it has been read.
struct CommandRequest {
  struct AwaitingAnswer {};
  struct Accepted {};
  // A refusal holds the error libssh2 made of it.
  std::variant<AwaitingAnswer, Accepted, SshError> state;

  [[nodiscard]] bool answered() const { return !std::holds_alternative<AwaitingAnswer>(state); }
  [[nodiscard]] const SshError* refusal() const { return std::get_if<SshError>(&state); }
};

// Sends an "exec" request and waits for the device to accept it.
[[nodiscard]] std::expected<void, ErrorRecord> start_command(const DeviceSession& session,
                                                              const Channel& channel, std::string_view command,
                                                              const Deadline& deadline);

// Sends an "exec" request and returns as soon as the whole request has gone
// to the socket, by `deadline`, so that what the command reads can follow it
// in the same round trip: the device starts the command before it reads the
// channel's next data. The answer is read by confirm_command, before
// anything else of the channel is relied on.
[[nodiscard]] std::expected<CommandRequest, ErrorRecord> send_command(const DeviceSession& session,
                                                                       const Channel& channel,
                                                                       std::string_view command,
                                                                       const Deadline& deadline);

// Waits, by `deadline`, for the device to accept a request made by
// send_command; fails with its refusal.
[[nodiscard]] std::expected<void, ErrorRecord> confirm_command(const DeviceSession& session,
                                                                const Channel& channel, CommandRequest& request,
                                                                const Deadline& deadline);

// Takes the device's answer to a request made by send_command if it has
// come, without waiting (libssh2 reads what the socket holds: call it under
// a reading bound); whether the answer is known (in `request`).
[[nodiscard]] bool poll_command(const DeviceSession& session, const Channel& channel, CommandRequest& request);

}  // namespace kr250
