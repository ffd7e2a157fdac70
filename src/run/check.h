// The check phase: proves that an update could reach the device, without
// changing anything on it.
#pragma once

#include "run/check_step.h"
#include "settings/settings.h"

namespace kr250 {

// Opens a device session (connect, host key check, log-in with the
// password), opens a session channel, sends its end-of-file and close, and
// releases everything. Sends no file and starts no command. Wipes the password from
// `settings` once logged in. Returns only when every step worked; every
// failure ends the run from inside, told with `run`.
//
// Budgets: the connect and log-in as for an update; opening the channel, and
// sending its end, each within the response time-out.
void check_device(DeviceSettings& settings, RunState& run);

}  // namespace kr250
