// The installation phase: the device unpacks and installs the package that
// the transfer phase left in /tmp, then reboots.
#pragma once

#include <functional>
#include <span>

#include "run/check_step.h"
#include "run/progress_meter.h"
#include "settings/settings.h"
#include "settings/signing_key.h"

namespace kr250 {

// Prints "60% done", opens a new device session (printing "80% done" at the
// handshake), runs the unpack, install and reboot commands on three
// channels, printing "95% done" after the unpack command, and releases
// everything. Wipes the password from `settings` once logged in. Returns
// only when every command was started, the unpack command unpacked a
// package signed by one of `trusted` (or, with allow_unsigned_package, one
// without any signature) and the install command succeeded, and the reboot
// command did not fail with a status of its own; every failure ends the run
// from inside, told with `run`, which the phase moves on as the device
// unpacks and installs. `tick` (may be empty) is called about once a second
// while the unpack and the install command run, with the work the device is
// at.
//
// Budgets: opening each channel and starting its command within the
// response time-out; the unpack and the install command each within the
// install time-out, from its start to its channel's close, output or not;
// the reboot command within the response time-out from taking its channel
// to its channel's close, after which the connection is given up.
void update(DeviceSettings& settings, std::span<const SigningKey> trusted, RunState& run,
            const std::function<void(DeviceWork)>& tick = {});

}  // namespace kr250
