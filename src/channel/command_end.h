// A command's end on its channel: its output read to the end, with the last
// lines of its standard error kept, and how it ended.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/deadline.h"
#include "channel/channel.h"
#include "channel/channel_stream.h"
#include "channel/command_verdict.h"
#include "records/connection_lost.h"
#include "records/failure.h"
#include "ssh/device_session.h"

namespace kr250 {

// Keeps the last bytes of a stream, to show its last lines.
class TailKeeper {
 public:
  void append(std::span<const std::byte> bytes);
  // The last lines kept (at most 8, of the last 2 KiB), without the final
  // line break.
  [[nodiscard]] std::string last_lines() const;

 private:
  std::deque<char> tail_;
};

// Reads a started command's whole output by `deadline`, standard output to
// `out`, and keeps the end of its standard error; `tick` as drain_output.
[[nodiscard]] std::expected<TailKeeper, ErrorRecord> read_command_output(const DeviceSession& session,
                                                                         const Channel& channel,
                                                                         const OutputSink& out,
                                                                         const Deadline& deadline,
                                                                         const WaitTick& tick = {});

// How the command on the channel ended, as far as the device told: read
// once the device has closed the channel.
[[nodiscard]] ProcessEnd process_end(const DeviceSession& session, const Channel& channel);

// Waits by `deadline` for the device's end-of-file and close of the channel
// of the unpack or install command (`name`), and tells how the command
// ended; an end that cannot be awaited leaves it unknown (CommandFailed),
// unless the connection was lost.
[[nodiscard]] std::expected<ProcessEnd, ErrorRecord> command_end(const DeviceSession& session, const Channel& channel,
                                                                  std::string_view name, const TailKeeper& stderr_tail,
                                                                  const Deadline& deadline);

// command_end, then command_verdict's verdict on how the command ended.
[[nodiscard]] std::expected<void, ErrorRecord> command_outcome(const DeviceSession& session, const Channel& channel,
                                                                std::string_view name, const TailKeeper& stderr_tail,
                                                                const Deadline& deadline);

}  // namespace kr250
