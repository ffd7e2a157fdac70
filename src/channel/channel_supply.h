// Where each command's channel comes from in the installation phase: opened
// just in time, or requested ahead while the command before it runs, as the
// device's SSH server allows (keeps_idle_channels).
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/deadline.h"
#include "channel/channel.h"
#include "ssh/device_session.h"

namespace kr250 {

// Whether the device's SSH server, by its banner ("SSH-2.0-..."), keeps a
// session channel that has no command yet open while another channel's
// command ends. Dropbear 2022.82 to 2024.85 does not: when a command's
// process exits it closes the session's idle channels, and a command then
// sent on one of them aborts the whole connection. A Dropbear banner
// without a version that can be read counts as one of those.
[[nodiscard]] bool keeps_idle_channels(std::string_view server_banner);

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
  [[nodiscard]] std::expected<Channel, ErrorRecord> take(const Deadline& deadline);

  // Takes the channel for `command` and starts the command on it, all by
  // `deadline`; when `another_follows`, requests the next command's channel
  // between the exec request and its answer where the device allows it.
  [[nodiscard]] std::expected<Channel, ErrorRecord> start(std::string_view command, const Deadline& deadline,
                                                          bool another_follows);

 private:
  // The channel requested ahead, if the device confirmed it and still holds
  // it open; none if none was requested, or the device refused it or has
  // ended it since (then it is closed here).
  [[nodiscard]] std::expected<std::optional<Channel>, ErrorRecord> take_requested_ahead(const Deadline& deadline);
  [[nodiscard]] std::expected<void, ErrorRecord> request_next(const Deadline& deadline);

  const DeviceSession& session_;
  const bool ahead_;
  std::optional<ChannelOpening> next_;
};

}  // namespace kr250
