// DeviceSession: an authenticated SSH connection to the device.
#pragma once

#include <libssh2.h>

#include <chrono>
#include <functional>
#include <string_view>

#include "settings.h"
#include "socket.h"

namespace kr250 {

// Owns one LIBSSH2_SESSION. Freeing it sends no SSH disconnect message: the
// device sees its channels closed and then the TCP connection closed.
class SessionHandle {
 public:
  SessionHandle() = default;
  explicit SessionHandle(LIBSSH2_SESSION* session) : session_(session) {}
  SessionHandle(SessionHandle&& other) noexcept : session_(other.session_) { other.session_ = nullptr; }
  SessionHandle& operator=(SessionHandle&& other) noexcept;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  ~SessionHandle();

  [[nodiscard]] LIBSSH2_SESSION* get() const { return session_; }

 private:
  LIBSSH2_SESSION* session_ = nullptr;
};

// The socket and the libssh2 session attached to it, in blocking mode, logged
// in. Declared socket first, so the session is freed before the socket is
// closed. Channels opened on it must be released before it.
class DeviceSession {
 public:
  DeviceSession(Socket socket, SessionHandle session)
      : socket_(std::move(socket)), session_(std::move(session)) {}
  DeviceSession(DeviceSession&&) noexcept = default;
  DeviceSession& operator=(DeviceSession&&) noexcept = default;

  [[nodiscard]] LIBSSH2_SESSION* raw() const { return session_.get(); }
  [[nodiscard]] Socket::Native socket() const { return socket_.native(); }

  // Bounds each following blocking libssh2 call.
  void set_timeout(std::chrono::seconds timeout) const;

  // Stops talking to a device that is gone, frozen or going down: the
  // connection is shut down, so the releases that follow, which would each
  // wait for the device's close, end at once.
  void abandon() const { shut_down(socket_.native()); }

 private:
  Socket socket_;
  SessionHandle session_;
};

// What the operator can do about a failed SSH handshake with result `rc`: a
// key exchange failure (-5) means the device and the program share no
// algorithm, anything else that the device is not reachable as an SSH server.
[[nodiscard]] std::string_view handshake_hint(int rc);

// Connects to the device, performs the SSH handshake, compares the device's
// host key with settings.host_key_sha256, calls `on_handshake_done` once,
// and logs in with the password. Every failure ends the run through the
// failure path; what was opened so far is released on the way out. The
// password is sent only to a device whose host key matched.
[[nodiscard]] DeviceSession open_device_session(const DeviceSettings& settings,
                                                const std::function<void()>& on_handshake_done);

}  // namespace kr250
