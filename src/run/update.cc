#include "run/update.h"

#include <span>
#include <string>

#include "base/utf8.h"
#include "channel/channel.h"
#include "channel/channel_supply.h"
#include "channel/command_end.h"
#include "channel/command_request.h"
#include "channel/command_verdict.h"
#include "channel/device_contract.h"
#include "platform/console.h"
#include "records/remote_outcome.h"
#include "run/check_step.h"
#include "ssh/login.h"

namespace kr250 {
namespace {

std::expected<void, IoError> utf8_outcome(const Utf8Validator& utf8) {
  if (utf8.finish()) return {};
  return std::unexpected(fixed_io_error(ErrorKind::invalid_data, "stream did not contain valid UTF-8"));
}

const OutputSink discard = [](std::span<const std::byte>) {};

// `tick` told the work the device is at; empty when `tick` is.
WaitTick telling(const std::function<void(DeviceWork)>& tick, DeviceWork work) {
  if (!tick) return {};
  return [&tick, work] { tick(work); };
}

}  // namespace

void update(DeviceSettings& settings, std::span<const SigningKey> trusted, RunState& run,
            const std::function<void(DeviceWork)>& tick) {
  check_printed(print_line("60% done"));
  const std::string unpack_command = unpack_command_for(trusted, settings.allow_unsigned_package);
  DeviceSession session;
  check_step(open_device_session(session, settings, [] { check_printed(print_line("80% done")); }), run);
  // Nothing after this login needs the password.
  settings.password.wipe();
  const auto response = [&] { return Deadline::after(settings.response_timeout); };
  ChannelSupply channels(session);

  // Nothing runs past a step that failed: no install after a failed unpack,
  // no reboot after a failed install. From here a lost connection is told
  // with what it leaves on the device, and a quiet device is asked for an
  // answer, so that one that went away is noticed within the response
  // time-out rather than the install time-out.
  session.link().enter(RunPhase::unpack, settings.response_timeout);
  {
    const Channel unpack_channel = check_step(channels.start(unpack_command, response()), run);
    const Deadline ended_by = Deadline::after(settings.install_timeout);
    // What the device's gpg said of the package is read as it arrives.
    GpgStatusReader status(trusted, signing_keys());
    const OutputSink read_status = [&](std::span<const std::byte> bytes) { status.feed(bytes); };
    const TailKeeper unpack_stderr = check_step(
        read_command_output(session, unpack_channel, read_status, ended_by, telling(tick, DeviceWork::unpacking)),
        run);
    const ProcessEnd end =
        check_step(command_end(session, unpack_channel, "unpack command", unpack_stderr, ended_by), run);
    // Nothing is installed from a package the device's own gpg did not find
    // signed by a key this program trusts.
    check_step(unpack_verdict(status, end, unpack_stderr.last_lines(), settings.allow_unsigned_package), run);
    // Closing this side within the command's budget waits through a key
    // re-exchange the device started, where a release would give up.
    check_step(close_command_channel(session, unpack_channel, ended_by), run);
  }
  run.device = DeviceState::unpacked;
  check_printed(print_line("95% done"));

  session.link().enter(RunPhase::install, settings.response_timeout);
  {
    const Channel install_channel = check_step(channels.start(install_command, response()), run);
    // The install script's output is checked as UTF-8 as it arrives, not
    // kept, and judged once it has ended.
    Utf8Validator utf8;
    const OutputSink check_utf8 = [&](std::span<const std::byte> bytes) { utf8.feed(bytes); };
    const Deadline ended_by = Deadline::after(settings.install_timeout);
    const TailKeeper install_stderr = check_step(
        read_command_output(session, install_channel, check_utf8, ended_by, telling(tick, DeviceWork::installing)),
        run);
    // A script that failed is reported as failed, whatever it printed.
    check_step(command_outcome(session, install_channel, "install command", install_stderr, ended_by), run);
    check_step(utf8_outcome(utf8), run);
    check_step(close_command_channel(session, install_channel, ended_by), run);
  }
  run.device = DeviceState::installed;
  session.link().leave();

  // The device restarts now and may drop the connection or go silent at any
  // moment, even between its end-of-file and its close, so the reboot
  // command has the response time-out from taking its channel to its
  // channel's close. A device that has not closed the channel by then is
  // given up and the run succeeds; one that has is judged by its outcome.
  const Deadline reboot_ended_by = response();
  const Channel reboot_channel = check_step(channels.take(reboot_ended_by), run);
  check_step(start_command(session, reboot_channel, reboot_command, reboot_ended_by), run);
  auto reboot_stderr = read_command_output(session, reboot_channel, discard, reboot_ended_by);
  if (!reboot_stderr || !wait_closed(session, reboot_channel, reboot_ended_by)) {
    session.give_up();
    return;
  }
  check_step(reboot_verdict(process_end(session, reboot_channel), reboot_stderr->last_lines()), run);
}

}  // namespace kr250
