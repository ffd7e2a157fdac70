// Logging in to the device: the TCP connection, the SSH handshake, the host
// key's check and the password, each step bounded and checked by the phase.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/socket.h"
#include "records/connection_lost.h"
#include "records/host_key.h"
#include "records/io_error.h"
#include "records/ssh_error.h"
#include "settings/settings.h"
#include "ssh/connect.h"
#include "ssh/device_session.h"
#include "ssh/ssh_algorithms.h"

namespace kr250 {

using LoginError = std::variant<SshError, IoError, HostKeyMismatch, ConnectionLost>;

struct LoginFailure {
  LoginError error;
  // What the operator can do about it, as far as the log-in can tell; empty
  // for nothing.
  std::string hint;
  // The device may be gone (not reached, or it stopped answering or closed
  // the connection): only the phase knows what it holds.
  bool device_gone = false;
  // What was opened so far, released with the failure after the diagnostic.
  std::optional<Socket> socket;
  std::optional<DeviceSession> session;
};

// libssh2's own identification string followed by this program's name and
// version as its comment, without the closing CR LF:
// "SSH-2.0-libssh2_1.11.1 kr250-update/1.2.0".
[[nodiscard]] std::string client_identification();

// Connects to the device (each address within the connect time-out),
// performs the SSH handshake, compares the device's host key with
// settings.host_key_sha256, calls `on_handshake_done` once, and logs in with
// the password; handshake and log-in together within the response
// time-out. The password goes only to a device whose host key matched.
[[nodiscard]] std::expected<DeviceSession, LoginFailure> open_device_session(
    const DeviceSettings& settings, const std::function<void()>& on_handshake_done);

// The hint of a failed log-in (none for a success): the log-in's own, and
// where the device may be gone, `device_state`: what the device holds at
// this point of the run.
[[nodiscard]] std::string login_hint(const std::expected<DeviceSession, LoginFailure>& opened,
                                     std::string_view device_state);

// What the operator can do about a connect to `address` (as the settings
// give it) on `port` that failed: what was tried ("192.168.1.20 port 22",
// and what a name resolved to) and what the error says of the device.
[[nodiscard]] std::string connect_hint(std::string_view address, std::uint16_t port, const ConnectFailure& failure,
                                       std::chrono::seconds connect_timeout);

// What the operator can do about a failed SSH handshake with libssh2's code
// `rc` (0: the wait failed): a key exchange failure (-5) means that the
// device and the program share no algorithm, and the hint names what this
// build takes; anything else, that the device is not reachable as an SSH
// server.
[[nodiscard]] std::string handshake_hint(int rc, const SupportedAlgorithms& supported);

}  // namespace kr250
