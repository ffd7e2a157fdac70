/*
 * Judges how a remote command ended and words the failures for the console. The verdict functions
 * turn a `ProcessEnd` into success or a `CommandFailed`; `render` writes such a record as one line
 * and `hint_for` adds advice. The command name doubles as a key: `hint_for` compares it with fixed
 * texts, so a name changed in one place silently selects another hint.
 */
#include "remote_outcome.h"

#include "render.h"

namespace kr250 {

std::expected<void, CommandFailed> command_verdict(std::string_view command, const ProcessEnd& end,
                                                   std::string stderr_tail) {
  // Moves `stderr_tail` out through the reference capture, so it may run once per call; each use
  // returns at once.
  const auto failed = [&](std::string outcome, bool end_unknown = false) {
    return std::unexpected(CommandFailed{std::string(command), std::move(outcome), std::move(stderr_tail), end_unknown});
  };
  // The signal is tested first, so a report with both status 0 and signal TERM still fails.
  if (end.exit_signal) return failed("killed by signal " + *end.exit_signal);
  // Must precede the test below, which dereferences the status.
  if (!end.exit_status) {
    return failed("ended without an exit status: the device closed the channel while the command ran", true);
  }
  if (*end.exit_status != 0) return failed("exit status " + std::to_string(*end.exit_status));
  return {};
}

std::expected<void, CommandFailed> reboot_verdict(const ProcessEnd& end, std::string stderr_tail) {
  // The order guards the dereference: past this line a status exists and is not 0, such as 127 for
  // a command the shell did not find.
  if (end.exit_signal || !end.exit_status || *end.exit_status == 0) return {};
  return std::unexpected(
      CommandFailed{"reboot command", "exit status " + std::to_string(*end.exit_status), std::move(stderr_tail)});
}

std::string render(const ScpSinkError& error) {
  return RecordWriter("ScpSinkError")
      .text_field("path", error.path)
      .field("status", error.status)
      .text_field("message", error.message)
      .finish();
}

std::string hint_for(const ScpSinkError& error) {
  // No answer at all: most often no scp program on the device (Dropbear
  // ships none), rarely a sink that died.
  if (error.status < 0) {
    return "the device's scp program gave no answer for " + error.path +
           "; check that the device has an scp program on root's PATH (Dropbear ships none; "
           "OpenSSH's scp serves), then run the update again";
  }
  // Reached for 1, 2 and any unexpected first byte, which is reported as its own number.
  return "the device did not store " + error.path +
         "; check the free space and write access of /tmp on the device, then run the update "
         "again";
}

std::string render(const CommandFailed& error) {
  return RecordWriter("CommandFailed")
      .text_field("command", error.command)
      .text_field("outcome", error.outcome)
      .text_field("stderr_tail", error.stderr_tail)
      .finish();
}

std::string hint_for(const CommandFailed& error) {
  // Tested before `end_unknown`, which `reboot_verdict` leaves false.
  if (error.command == "reboot command") {
    return "the release is installed, but the reboot command failed, so the device did not reboot: "
           "reboot it by hand; its standard error above tells why the command failed";
  }
  if (error.end_unknown) {
    // Any name but the unpack command's gets the more cautious text, that the release may be
    // partly installed.
    const std::string_view left = error.command == "unpack command"
                                      ? "the install did not start and the device was not rebooted"
                                      : "the release may be only partly installed and the device was not rebooted";
    return "the " + error.command + " is probably still running on the device: its SSH server closed the "
           "command's channel before the command ended (a channel inactivity time-out, such as OpenSSH's "
           "ChannelTimeout, is the usual cause), so the update stopped there; " + std::string(left) +
           "; wait for the command to end and check the device before you run the update again";
  }
  // What remains is a known end: a signal or a status other than 0.
  return "the " + error.command +
         " did not succeed on the device, so the update stopped there and the device was not "
         "rebooted; its standard error above tells why";
}

}  // namespace kr250
