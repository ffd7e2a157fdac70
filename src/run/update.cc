#include "run/update.h"

#include <span>
#include <string>

#include "base/utf8.h"
#include "channel/channel_supply.h"
#include "channel/command_verdict.h"
#include "channel/device_contract.h"
#include "channel/remote_command.h"
#include "platform/console.h"
#include "records/remote_outcome.h"
#include "run/check_step.h"
#include "settings/connect_target.h"
#include "ssh/login.h"

namespace kr250 {
namespace {

std::expected<void, ErrorRecord> utf8_outcome(const Utf8Validator& utf8) {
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
  check_printed(print_line("60% done"), run);
  const std::string unpack_command = unpack_command_for(
      trusted, settings.allow_unsigned_package, guard_hold(settings.install_timeout, settings.response_timeout));
  DeviceSession session(run.failing);
  check_step(open_device_session(session, settings, [&run] { check_printed(print_line("80% done"), run); }), run);
  // Nothing after this login needs the password.
  settings.password.wipe();
  const auto response = [&] { return Deadline::after(settings.response_timeout); };
  ChannelSupply channels(session);

  // Nothing runs past a step that failed: no install after a failed unpack,
  // no reboot after a failed install. From here a lost connection is told
  // with what it leaves on the device, and a quiet device is asked for an
  // answer, so that one that went away is noticed within the response
  // time-out rather than the install time-out.
  const auto install_time = [&] { return Deadline::after(settings.install_timeout); };
  session.link().enter(RunPhase::unpack, settings.response_timeout);
  {
    // What the device's gpg said of the package is read as it arrives.
    GpgStatusReader status(trusted, signing_keys());
    const std::string device_address = canonical_device_address(settings.device_address);
    const RemoteCommand unpack{
        .text = unpack_command,
        .name = "unpack command",
        .out = [&](std::span<const std::byte> bytes) { status.feed(bytes); },
        // Nothing is installed from a package the device's own gpg did not
        // find signed by a key this program trusts.
        .verdict = [&](const ProcessEnd& end,
                       std::string stderr_tail) -> std::expected<void, ErrorRecord> {
          return unpack_verdict(status, end, std::move(stderr_tail), settings.allow_unsigned_package, device_address);
        },
        .tick = telling(tick, DeviceWork::unpacking),
    };
    check_step(run_remote_command(channels, unpack, response(), install_time), run);
  }
  run.device = DeviceState::unpacked;
  check_printed(print_line("95% done"), run);

  session.link().enter(RunPhase::install, settings.response_timeout);
  {
    // The install script's output is checked as UTF-8 as it arrives, not
    // kept, and judged once it has ended; a script that failed is reported
    // as failed, whatever it printed.
    Utf8Validator utf8;
    const RemoteCommand install{
        .text = install_command,
        .name = "install command",
        .out = [&](std::span<const std::byte> bytes) { utf8.feed(bytes); },
        .verdict = [&](const ProcessEnd& end, std::string stderr_tail) -> std::expected<void, ErrorRecord> {
          if (auto judged = command_verdict("install command", end, std::move(stderr_tail)); !judged) {
            return std::unexpected(std::move(judged.error()));
          }
          return utf8_outcome(utf8);
        },
        .tick = telling(tick, DeviceWork::installing),
    };
    check_step(run_remote_command(channels, install, response(), install_time), run);
  }
  run.device = DeviceState::installed;
  session.link().leave();

  // The reboot command has the response time-out from taking its channel to
  // its channel's close. A device that has not closed the channel by then is
  // given up and the run succeeds; one that has is judged by its outcome.
  const RemoteCommand reboot{
      .text = reboot_command,
      .name = "reboot command",
      .out = discard,
      .verdict = [](const ProcessEnd& end, std::string stderr_tail) -> std::expected<void, ErrorRecord> {
        auto judged = reboot_verdict(end, std::move(stderr_tail));
        if (!judged) return std::unexpected(std::move(judged.error()));
        return {};
      },
      .reboots = true,
  };
  const Deadline reboot_ended_by = response();
  check_step(run_remote_command(channels, reboot, reboot_ended_by, [&] { return reboot_ended_by; }), run);
}

}  // namespace kr250
