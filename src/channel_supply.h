// Where each command's channel comes from in the installation phase: opened
// just in time, or requested ahead while the command before it runs, as the
// device's SSH server allows (server_banner.h).
#pragma once

#include <optional>
#include <string_view>

#include "channel.h"
#include "deadline.h"
#include "device_session.h"

namespace kr250 {

// A device that keeps idle channels gets the next command's channel
// requested while the command before it runs, so that the channel is ready
// when its command is due: that request goes out right behind the command's
// own exec request. Others (Dropbear 2022.82 to 2024.85 closes idle channels
// when a command's process exits, and aborts the whole connection when a
// command then arrives on one of them) get each channel opened just in
// time, once the command before has ended and its channel is closed, so no
// channel is ever idle there. Every failure ends the run from inside.
class ChannelSupply {
 public:
  explicit ChannelSupply(const DeviceSession& session);

  // The channel for the next command, by `deadline`. One requested ahead
  // that the device refused (it allows one channel at a time, say), or has
  // closed or ended since (a device that reaps idle channels), is given up
  // and a new one opened now; a refusal of that one ends the run with
  // `refused_hint`, any other failure with its own diagnostic alone.
  [[nodiscard]] Channel take(const Deadline& deadline, std::string_view refused_hint);

  // Takes the channel for `command` and starts the command on it, all by
  // `deadline`; a command follows it. The next command's channel is
  // requested between the exec request and its answer, where the device
  // allows it.
  [[nodiscard]] Channel start(std::string_view command, const Deadline& deadline,
                              std::string_view refused_hint);

 private:
  // The channel requested ahead, if the device confirmed it and still holds
  // it open; nothing if none was requested, or the device refused it or has
  // ended it since (then it is closed here).
  std::optional<Channel> take_requested_ahead(const Deadline& deadline);
  void request_next(const Deadline& deadline);

  const DeviceSession& session_;
  const bool ahead_;
  std::optional<ChannelOpening> next_;
};

}  // namespace kr250
