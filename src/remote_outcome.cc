#include "remote_outcome.h"

#include "render.h"

namespace kr250 {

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
  if (error.command == "reboot command") {
    return "the release is installed, but the reboot command failed, so the device did not reboot: "
           "reboot it by hand; its standard error above tells why the command failed";
  }
  return "the " + error.command +
         " did not succeed on the device, so the update stopped there and the device was not "
         "rebooted; its standard error above tells why";
}

}  // namespace kr250
