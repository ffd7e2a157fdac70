// Channel: one libssh2 channel on a DeviceSession, and the stream work done
// on it (writing all of a buffer, draining a command's output).
#pragma once

#include <libssh2.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "device_session.h"
#include "io_error.h"
#include "ssh_error.h"

namespace kr250 {

// Owns one LIBSSH2_CHANNEL; freeing it closes it towards the device if it is
// still open, and waits for the device's close. Must be released before the
// DeviceSession it was opened on.
class Channel {
 public:
  Channel() = default;
  Channel(const DeviceSession& session, LIBSSH2_CHANNEL* channel)
      : session_(session.raw()), socket_(session.socket()), channel_(channel) {}
  Channel(Channel&& other) noexcept
      : session_(other.session_), socket_(other.socket_), channel_(other.channel_) {
    other.channel_ = nullptr;
  }
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  [[nodiscard]] LIBSSH2_CHANNEL* get() const { return channel_; }

 private:
  LIBSSH2_SESSION* session_ = nullptr;
  Socket::Native socket_ = Socket::invalid;
  LIBSSH2_CHANNEL* channel_ = nullptr;
};

// The longest wait for the device's close of a channel released after a
// failure: the device may be the reason for the failure, frozen or gone.
inline constexpr long release_wait_ms = 5000;

// A "session" channel with a 2 MiB receive window and 32 KiB packets.
[[nodiscard]] std::expected<Channel, SshError> open_session_channel(const DeviceSession& session);

// Writes every byte of `data` on stream 0, handing libssh2 the whole unsent
// remainder each time. A write that accepts nothing fails with
// "failed to write whole buffer".
[[nodiscard]] std::expected<void, IoError> write_all(const DeviceSession& session,
                                                     const Channel& channel,
                                                     std::span<const std::byte> data);

// Sends an "exec" request and waits for the device to accept it.
[[nodiscard]] std::expected<void, SshError> start_command(const DeviceSession& session,
                                                          const Channel& channel,
                                                          std::string_view command);

using OutputSink = std::function<void(std::span<const std::byte>)>;

// Reads standard output into `out` and standard error into `err` until the
// device's end-of-file, with no unread data left on either stream. Reading
// both keeps the receive window open, so a command that writes a lot to
// either stream never stalls on its output. Fails with a timed-out error at
// `deadline`, or with the read's error.
[[nodiscard]] std::expected<void, IoError> drain_output(const DeviceSession& session,
                                                        const Channel& channel,
                                                        const OutputSink& out, const OutputSink& err,
                                                        std::chrono::steady_clock::time_point deadline);

}  // namespace kr250
