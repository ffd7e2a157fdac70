// Logging in to the device: the TCP connection, the SSH handshake, the host
// key's check and the password, each step bounded and checked by the phase.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "records/failure.h"
#include "settings/settings.h"
#include "ssh/device_session.h"

namespace kr250 {

// libssh2's own identification string followed by this program's name and
// version as its comment, without the closing CR LF:
// "SSH-2.0-libssh2_1.11.1 kr250-update/1.2.0".
[[nodiscard]] std::string client_identification();

// Connects to the device (each address within the connect time-out),
// performs the SSH handshake, compares the device's host key with
// settings.host_key_sha256, calls `on_handshake_done` once, and logs in with
// the password; handshake and log-in together within the response
// time-out. The password goes only to a device whose host key matched.
// Builds `session` (a new one) in place: what a failed log-in opened stays
// in it, to be released after the diagnostic. The connect, the handshake and
// the password fail as their steps (step::Connecting, step::Handshaking,
// step::LoggingIn), with what the hint needs.
[[nodiscard]] std::expected<void, ErrorRecord> open_device_session(DeviceSession& session,
                                                                   const DeviceSettings& settings,
                                                                   const std::function<void()>& on_handshake_done);

}  // namespace kr250
