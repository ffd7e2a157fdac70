// Channel: one libssh2 channel on a DeviceSession, and the stream work done
// on it (writing all of a buffer, draining a command's output, waiting for
// its end). Every helper that can wait is handed its step's deadline or
// budget.
#pragma once

#include <libssh2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "deadline.h"
#include "device_session.h"
#include "io_error.h"
#include "ssh_error.h"

namespace kr250 {

// Owns one LIBSSH2_CHANNEL. Releasing it never waits: on the normal path the
// device has closed the channel before it is released (each step waits for
// that within its own budget), and after a failure the connection has been
// given up. A channel whose device has not closed it when it is released
// gives the connection up, so it is freed at once. Must be released before
// the DeviceSession it was opened on.
class Channel {
 public:
  Channel() = default;
  Channel(const DeviceSession& session, LIBSSH2_CHANNEL* channel)
      : socket_(session.socket()), channel_(channel) {}
  Channel(Channel&& other) noexcept : socket_(other.socket_), channel_(other.channel_) {
    other.channel_ = nullptr;
  }
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { release(); }

  [[nodiscard]] LIBSSH2_CHANNEL* get() const { return channel_; }

 private:
  void release();

  Socket::Native socket_ = Socket::invalid;
  LIBSSH2_CHANNEL* channel_ = nullptr;
};

// A "session" channel with a 2 MiB receive window and 32 KiB packets,
// opened by `deadline`.
[[nodiscard]] std::expected<Channel, SshError> open_session_channel(const DeviceSession& session,
                                                                    const Deadline& deadline);

// A session channel's opening, requested and perhaps not yet confirmed.
// libssh2 keeps an opening's state in the session: while one is pending no
// other channel may be opened on it.
struct ChannelOpening {
  std::optional<Channel> opened;
};

// Requests a session channel as open_session_channel does, and returns as
// soon as the request has gone to the socket, by `deadline`, so that other
// work goes on while the device answers.
[[nodiscard]] std::expected<ChannelOpening, SshError> send_channel_open(const DeviceSession& session,
                                                                        const Deadline& deadline);

// The channel of an opening sent by send_channel_open, once the device has
// confirmed it, by `deadline`; fails with its refusal.
[[nodiscard]] std::expected<Channel, SshError> finish_channel_open(const DeviceSession& session,
                                                                   ChannelOpening& opening,
                                                                   const Deadline& deadline);

// Told the bytes of the buffer sent so far after each write the device
// accepted.
using WriteProgress = std::function<void(std::uint64_t sent)>;

// Writes every byte of `data` on stream 0, handing libssh2 the whole unsent
// remainder each time, all of it by `deadline` (the protocol's own lines).
[[nodiscard]] std::expected<void, IoError> write_all(const DeviceSession& session, const Channel& channel,
                                                     std::span<const std::byte> data,
                                                     const Deadline& deadline);

// Asked before every write of a stream whether to pause it.
using PauseCheck = std::function<bool()>;

// Writes `data` (a file's contents) on stream 0, bounded by the stall rule:
// the device must accept a whole packet's worth (32 KiB, or the rest when
// less is left) within each `stall_timeout`; a device that opens no window,
// or opens it a trickle at a time, fails with a timed-out error. `progress`
// (may be empty) is told the bytes of `data` sent after each accepted write.
// Once `pause` (may be empty) says so, returns before the next write with
// the count written so far; else that count is all of `data`.
[[nodiscard]] std::expected<std::size_t, IoError> write_stream(const DeviceSession& session,
                                                               const Channel& channel,
                                                               std::span<const std::byte> data,
                                                               std::chrono::seconds stall_timeout,
                                                               const WriteProgress& progress = {},
                                                               const PauseCheck& pause = {});

// Whether the device has sent anything on the channel that is not read yet
// (standard output, standard error, or its end).
[[nodiscard]] bool has_unread_input(const Channel& channel);

// Sends an "exec" request and waits for the device to accept it.
[[nodiscard]] std::expected<void, SshError> start_command(const DeviceSession& session,
                                                          const Channel& channel,
                                                          std::string_view command,
                                                          const Deadline& deadline);

// An "exec" request that is out on the wire, and its answer once read.
struct CommandRequest {
  bool accepted = false;
  std::optional<SshError> refused;
};

// Sends an "exec" request and returns as soon as the whole request has gone
// to the socket, by `deadline`, so that what the command reads can follow it
// in the same round trip: the device starts the command before it reads the
// channel's next data. The answer is read by confirm_command, before
// anything else of the channel is relied on.
[[nodiscard]] std::expected<CommandRequest, SshError> send_command(const DeviceSession& session,
                                                                   const Channel& channel,
                                                                   std::string_view command,
                                                                   const Deadline& deadline);

// Waits, by `deadline`, for the device to accept a request made by
// send_command; fails with its refusal.
[[nodiscard]] std::expected<void, SshError> confirm_command(const DeviceSession& session,
                                                            const Channel& channel, CommandRequest& request,
                                                            const Deadline& deadline);

// Takes the device's answer to a request made by send_command if it has
// come, without waiting; whether the answer is known (in `request`).
[[nodiscard]] bool poll_command(const DeviceSession& session, const Channel& channel, CommandRequest& request);

using OutputSink = std::function<void(std::span<const std::byte>)>;

// Called about once a second while a command's output is waited for.
using WaitTick = std::function<void()>;

// Reads standard output into `out` and standard error into `err` until the
// device's end-of-file, with no unread data left on either stream; extended
// data of any other type is read and discarded, so the end is always seen.
// Reading everything keeps the receive window open, so a command that
// writes a lot never stalls on its output. The deadline is checked on every
// turn, output or not: fails with a timed-out error once it has passed, or
// with the read's error. `tick` (may be empty) is called at least about once
// a second until the end.
[[nodiscard]] std::expected<void, IoError> drain_output(const DeviceSession& session,
                                                        const Channel& channel, const OutputSink& out,
                                                        const OutputSink& err, const Deadline& deadline,
                                                        const WaitTick& tick = {});

// Waits for the device's end-of-file and then its close of the channel.
[[nodiscard]] std::expected<void, SshError> wait_closed(const DeviceSession& session,
                                                        const Channel& channel, const Deadline& deadline);

// Ending a channel from this side, one step at a time, so that several
// channels can be ended side by side: every end-of-file sent before the
// first is awaited.
[[nodiscard]] std::expected<void, SshError> send_eof(const DeviceSession& session, const Channel& channel,
                                                     const Deadline& deadline);
[[nodiscard]] std::expected<void, SshError> wait_eof(const DeviceSession& session, const Channel& channel,
                                                     const Deadline& deadline);
// Sends close and waits for the device's close.
[[nodiscard]] std::expected<void, SshError> close_after_eof(const DeviceSession& session, const Channel& channel,
                                                            const Deadline& deadline);

}  // namespace kr250
