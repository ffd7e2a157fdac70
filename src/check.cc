#include "check.h"

#include <libssh2.h>

#include <string_view>

#include "channel.h"
#include "device_session.h"
#include "failure.h"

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
  const DeviceSession session =
      open_device_session(settings, [] {}, "nothing was sent and nothing ran on it; run the check again once it answers");
  // Nothing after this login needs the password.
  settings.password.wipe();
  auto opened = open_session_channel(session, Deadline::after(settings.response_timeout));
  const bool refused = !opened && is_channel_refusal(opened.error());
  const Channel channel = check_step(std::move(opened), {.hint = refused ? channel_refused_hint : std::string_view{}});
  // The channel's end-of-file and close are sent, but the device's close is
  // not awaited: Dropbear 2020.81 never closes a session channel that ran no
  // command, and the connection ends here anyway.
  check_step(session.run(Deadline::after(settings.response_timeout),
                         [&] { return libssh2_channel_close(channel.get()); }),
             {.hint = untouched_hint});
}

}  // namespace kr250
