#include "update.h"

#include <deque>
#include <string>

#include "channel.h"
#include "channel_stream.h"
#include "channel_supply.h"
#include "command_request.h"
#include "console.h"
#include "device_session.h"
#include "failure.h"
#include "remote_outcome.h"
#include "utf8.h"

namespace kr250 {
namespace {

// How much of a command's standard error is kept for the diagnostic.
constexpr std::size_t stderr_tail_bytes = 2048;
constexpr std::size_t stderr_tail_lines = 8;

// Keeps the last bytes of a stream, to show its last lines.
class TailKeeper {
 public:
  void append(std::span<const std::byte> bytes) {
    if (bytes.size() > stderr_tail_bytes) bytes = bytes.last(stderr_tail_bytes);
    for (const std::byte b : bytes) {
      tail_.push_back(static_cast<char>(b));
      if (tail_.size() > stderr_tail_bytes) tail_.pop_front();
    }
  }

  [[nodiscard]] std::string last_lines() const {
    std::string text(tail_.begin(), tail_.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::size_t start = text.size();
    std::size_t lines = 0;
    while (start > 0) {
      const auto newline = text.rfind('\n', start - 1);
      if (newline == std::string::npos) {
        start = 0;
        break;
      }
      if (++lines == stderr_tail_lines) {
        start = newline + 1;
        break;
      }
      start = newline;
    }
    return text.substr(start);
  }

 private:
  std::deque<char> tail_;
};

using CommandError = std::variant<CommandFailed, ConnectionLost>;

// How a command on the device ended, as far as the channel tells: known only
// after the device's end-of-file and close both arrived.
std::expected<void, CommandError> command_outcome(const DeviceSession& session, const Channel& channel,
                                                  std::string_view name, const TailKeeper& stderr_tail,
                                                  const Deadline& deadline) {
  const auto failed = [&](std::string_view waiting_for, SessionError error) -> std::unexpected<CommandError> {
    if (auto* lost = std::get_if<ConnectionLost>(&error)) return std::unexpected(CommandError(std::move(*lost)));
    return std::unexpected(CommandError(CommandFailed{
        std::string(name), "unknown: waiting for " + std::string(waiting_for) + " failed: " + message_of(error),
        stderr_tail.last_lines()}));
  };
  if (auto eof = wait_eof(session, channel, deadline); !eof) return failed("its end", std::move(eof.error()));
  if (auto closed = session.run(deadline, [&] { return libssh2_channel_wait_closed(channel.get()); }); !closed) {
    return failed("its channel to close", std::move(closed.error()));
  }
  auto verdict = command_verdict(name, process_end(session, channel), stderr_tail.last_lines());
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return {};
}

// Reads a started command's whole output, standard output to `out`, and
// keeps the end of its standard error for the diagnostic.
std::expected<TailKeeper, StreamError> read_command_output(const DeviceSession& session,
                                                       const Channel& channel, const OutputSink& out,
                                                       const Deadline& deadline,
                                                       const std::function<void()>& tick = {}) {
  TailKeeper stderr_tail;
  const OutputSink keep_tail = [&](std::span<const std::byte> bytes) { stderr_tail.append(bytes); };
  auto drained = drain_output(session, channel, out, keep_tail, deadline, tick);
  if (!drained) return std::unexpected(std::move(drained.error()));
  return stderr_tail;
}

std::expected<void, IoError> utf8_outcome(const Utf8Validator& utf8) {
  if (utf8.finish()) return {};
  return std::unexpected(fixed_io_error(ErrorKind::invalid_data, "stream did not contain valid UTF-8"));
}

const OutputSink discard = [](std::span<const std::byte>) {};

constexpr std::string_view channel_refused_hint =
    "the device refused a session channel: nothing ran on it; check its SSH server's session limits "
    "and run the update again";
constexpr std::string_view channel_refused_after_unpack_hint =
    "the device refused a session channel after the unpack command: the package is unpacked on the "
    "device but not installed; run the update again";
constexpr std::string_view unpack_channel_not_closed_hint =
    "the unpack command succeeded, but its channel could not be closed: the package is unpacked on "
    "the device but not installed; run the update again";
constexpr std::string_view install_channel_not_closed_hint =
    "the install command succeeded, but its channel could not be closed: the release is installed "
    "but the device was not rebooted; reboot it, or run the update again";
constexpr std::string_view channel_refused_after_install_hint =
    "the device refused a session channel after the install command: the release is installed but "
    "the device was not rebooted; reboot it, or run the update again";

}  // namespace

void update(DeviceSettings& settings, const std::function<void()>& tick) {
  print_line("60% done");
  const DeviceSession session =
      open_device_session(settings, [] { print_line("80% done"); },
                          "the package is on it, but nothing ran; run the update again once it answers");
  // Nothing after this login needs the password.
  settings.password.wipe();
  const auto response = [&] { return Deadline::after(settings.response_timeout); };
  ChannelSupply channels(session);

  // Nothing runs past a step that failed: no install after a failed unpack,
  // no reboot after a failed install. A device that refuses a channel ends
  // the run with the step that needed it.
  // From here a lost connection is reported with what it leaves on the
  // device, and a command that works quietly has its device asked for an
  // answer, so a device that went away is noticed within the response
  // time-out, not at the end of the install time-out.
  session.link().enter(RunPhase::unpack, settings.response_timeout);
  {
    const Channel unpack_channel = channels.start(unpack_command, response(), channel_refused_hint);
    const Deadline ended_by = Deadline::after(settings.install_timeout);
    const TailKeeper unpack_stderr =
        check_step(read_command_output(session, unpack_channel, discard, ended_by, tick));
    check_step(command_outcome(session, unpack_channel, "unpack command", unpack_stderr, ended_by));
    // Closing our side here, within the command's budget, waits through a key
    // re-exchange the device started; a release would give the connection up.
    check_step(close_after_eof(session, unpack_channel, ended_by), {.hint = unpack_channel_not_closed_hint});
  }
  print_line("95% done");

  session.link().enter(RunPhase::install, settings.response_timeout);
  {
    const Channel install_channel = channels.start(install_command, response(), channel_refused_after_unpack_hint);
    // The install script's output is checked as UTF-8 as it arrives and is
    // not kept; the verdict comes once the output has ended.
    Utf8Validator utf8;
    const OutputSink check_utf8 = [&](std::span<const std::byte> bytes) { utf8.feed(bytes); };
    const Deadline ended_by = Deadline::after(settings.install_timeout);
    const TailKeeper install_stderr =
        check_step(read_command_output(session, install_channel, check_utf8, ended_by, tick));
    // A script that failed is reported as failed, whatever it printed.
    check_step(command_outcome(session, install_channel, "install command", install_stderr, ended_by));
    check_step(utf8_outcome(utf8));
    check_step(close_after_eof(session, install_channel, ended_by), {.hint = install_channel_not_closed_hint});
  }
  session.link().leave();

  // The device restarts now and may drop the connection at any moment, or go
  // silent, even between its end-of-file and its close: the reboot command
  // has the response time-out from the moment its channel is taken to its
  // channel's close. A device that has not closed the channel by then is
  // given up, and the run is a success; one that has closes it with the
  // connection up, and its outcome is read.
  const Deadline reboot_ended_by = response();
  const Channel reboot_channel = channels.take(reboot_ended_by, channel_refused_after_install_hint);
  check_step(start_command(session, reboot_channel, reboot_command, reboot_ended_by));
  auto reboot_stderr = read_command_output(session, reboot_channel, discard, reboot_ended_by);
  if (!reboot_stderr || !wait_closed(session, reboot_channel, reboot_ended_by)) {
    session.give_up();
    return;
  }
  check_step(reboot_verdict(process_end(session, reboot_channel), reboot_stderr->last_lines()));
}

}  // namespace kr250
