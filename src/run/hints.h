// What the operator can do about a failed step: the hint line under the
// diagnostic.
#pragma once

#include <string>
#include <string_view>

#include "records/failure.h"

namespace kr250 {

// The record's own hint where it carries one (settings, host key, the
// device's refusals, a lost connection, a device another run holds, the
// signing keys), else `step_hint`, the phase's.
[[nodiscard]] std::string hint_of(const ErrorRecord& record, std::string_view step_hint);

[[nodiscard]] std::string hint_for(const ConnectionLost& error);
[[nodiscard]] std::string hint_for(const HostKeyMismatch& mismatch);
[[nodiscard]] std::string hint_for(const SettingError& error);
[[nodiscard]] std::string hint_for(const ScpSinkError& error);
[[nodiscard]] std::string hint_for(const CommandFailed& error);
[[nodiscard]] std::string hint_for(const PackageRefused& error);
[[nodiscard]] std::string hint_for(const DeviceBusy& busy);
[[nodiscard]] std::string hint_for(const SigningKeysExpired& error);

// How to read the digest of the device's host key of `key_type` (an SSH key
// type name such as "ecdsa-sha2-nistp256") on the device, with OpenSSH's or
// Dropbear's tools.
[[nodiscard]] std::string how_to_read_host_key_digest(std::string_view key_type);

}  // namespace kr250
