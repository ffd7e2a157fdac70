// What the operator can do about a failed step: the hint line under the
// diagnostic, made here alone, from the error record and what the device
// holds.
#pragma once

#include <string>

#include "records/failure.h"

namespace kr250 {

// What the device holds at a point of the run, as the phase that talks to
// it knows it; the phases move it on as their steps succeed.
enum class DeviceState {
  checking,      // a check: it sends nothing and runs nothing
  untouched,     // an update that has sent nothing yet
  package_sent,  // the package and the key file are on the device; nothing ran
  unpacked,      // the unpack command succeeded; nothing is installed
  installed,     // the install command succeeded; the device was not rebooted
};

// What the operator can do about `error` with the device as `state` says;
// empty for nothing. A record that tells its own (settings, the host key, the
// device's refusals, a lost connection, a device another run holds, the
// signing keys) tells it; otherwise the step that failed does.
[[nodiscard]] std::string hint_for(const ErrorRecord& error, DeviceState state);

}  // namespace kr250
