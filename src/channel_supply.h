// Where each command's channel comes from in the installation phase: opened
// just in time, or requested ahead while the command before it runs, as the
// device's SSH server allows (server_banner.h).
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "channel.h"
#include "deadline.h"
#include "device_session.h"

namespace kr250 {

// A device that keeps idle channels gets the next command's channel
// requested while the command before it runs, right behind that command's
// exec request, so that the channel is ready when its command is due. Others
// get each channel opened just in time, once the command before has ended
// and its channel is closed, so that no channel is ever idle there (see
// keeps_idle_channels for the servers that need it).
class ChannelSupply {
 public:
  explicit ChannelSupply(const DeviceSession& session);

  // The channel for the next command, by `deadline`: the one requested
  // ahead, or a new one when the device refused that one, or has closed or
  // ended it since. Fails with the device's refusal of the new one (see
  // is_channel_refusal) or any other step's error.
  [[nodiscard]] std::expected<Channel, SessionError> take(const Deadline& deadline);

  // Takes the channel for `command` and starts the command on it, all by
  // `deadline`, requesting the next command's channel between the exec
  // request and its answer where the device allows it.
  [[nodiscard]] std::expected<Channel, SessionError> start(std::string_view command, const Deadline& deadline);

 private:
  // The channel requested ahead, if the device confirmed it and still holds
  // it open; none if none was requested, or the device refused it or has
  // ended it since (then it is closed here).
  [[nodiscard]] std::expected<std::optional<Channel>, SessionError> take_requested_ahead(const Deadline& deadline);
  [[nodiscard]] std::expected<void, SessionError> request_next(const Deadline& deadline);

  const DeviceSession& session_;
  const bool ahead_;
  std::optional<ChannelOpening> next_;
};

}  // namespace kr250
