#include "run/check.h"

#include <string_view>

#include "channel/channel.h"
#include "run/check_step.h"
#include "ssh/device_session.h"
#include "ssh/login.h"

namespace kr250 {
namespace {

constexpr std::string_view untouched_hint =
    "nothing was sent to the device and nothing ran on it; check that it answers, then run the check "
    "again";
constexpr std::string_view channel_refused_hint =
    "the device refused a session channel, which an update needs for each file and each command; "
    "check its SSH server's session limits before the update";

}  // namespace

void check_device(DeviceSettings& settings) {
  auto opened = open_device_session(settings, [] {});
  const DeviceSession session = check_step(
      std::move(opened),
      {.hint = login_hint(opened, "nothing was sent and nothing ran on it; run the check again once it answers")});
  // Nothing after this login needs the password.
  settings.password.wipe();
  auto channel_opened = open_session_channel(session, Deadline::after(settings.response_timeout));
  const Channel channel =
      check_step(std::move(channel_opened), {.hint = hint_if_refused(channel_opened, channel_refused_hint)});
  // The channel's end-of-file and close are sent, but the device's close is
  // not awaited: Dropbear 2020.81 never closes a session channel that ran no
  // command, and the connection ends here anyway.
  check_step(send_close(session, channel, Deadline::after(settings.response_timeout)), {.hint = untouched_hint});
}

}  // namespace kr250
