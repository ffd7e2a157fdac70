#include "run/check.h"

#include "channel/channel.h"
#include "run/check_step.h"
#include "ssh/device_session.h"
#include "ssh/login.h"

namespace kr250 {

void check_device(DeviceSettings& settings, RunState& run) {
  DeviceSession session(run.failing);
  check_step(open_device_session(session, settings, [] {}), run);
  // Nothing after this login needs the password.
  settings.password.wipe();
  const Channel channel = check_step(open_session_channel(session, Deadline::after(settings.response_timeout)), run);
  // The channel's end-of-file and close are sent, but the device's close is
  // not awaited: Dropbear 2020.81 never closes a session channel that ran no
  // command, and the connection ends here anyway.
  check_step(channel.send_close(Deadline::after(settings.response_timeout)), run);
}

}  // namespace kr250
