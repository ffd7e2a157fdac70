// A command run on the device, from taking its channel to its channel's
// close: its output read to the end, with the last lines of its standard
// error kept, how it ended, and the verdict on it.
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
#include "channel/channel_supply.h"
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
[[nodiscard]] std::expected<TailKeeper, ErrorRecord> read_command_output(const Channel& channel,
                                                                         const OutputSink& out,
                                                                         const Deadline& deadline,
                                                                         const WaitTick& tick = {});

// Waits by `deadline` for the device's end-of-file and close of the channel
// of the unpack or install command (`name`), and tells how the command
// ended; an end that cannot be awaited leaves it unknown (CommandFailed),
// unless the connection was lost.
[[nodiscard]] std::expected<ProcessEnd, ErrorRecord> command_end(const Channel& channel, std::string_view name,
                                                                  const TailKeeper& stderr_tail,
                                                                  const Deadline& deadline);

// One command line run on the device, and how it is judged.
struct RemoteCommand {
  std::string_view text;  // the command line
  std::string_view name;  // "unpack command": what its failure calls it
  // Its standard output, as it arrives.
  OutputSink out;
  // The verdict on how it ended, given the last lines of its standard error.
  std::function<std::expected<void, ErrorRecord>(const ProcessEnd& end, std::string stderr_tail)> verdict;
  // Called about once a second while it runs (may be empty).
  WaitTick tick = {};
  // The reboot: the last command, on a device that goes down meanwhile.
  bool reboots = false;
};

// Runs `command` on the next channel of `channels`: takes the channel and
// starts the command on it by `started_by`, reads its output to its end,
// waits for the device's end-of-file and close of the channel, and judges
// how it ended, all by `ended_by()`, asked once the command has started.
// A command that succeeded has its channel closed from this side by then
// as well, which waits through a key re-exchange the device started where
// a release would give up. The reboot's channel is not asked for ahead, and
// a device that stops answering or closes the connection before the
// channel's close is given up and counts as rebooted; one that closed it is
// judged by `verdict`.
[[nodiscard]] std::expected<void, ErrorRecord> run_remote_command(ChannelSupply& channels,
                                                                  const RemoteCommand& command,
                                                                  const Deadline& started_by,
                                                                  const std::function<Deadline()>& ended_by);

}  // namespace kr250
