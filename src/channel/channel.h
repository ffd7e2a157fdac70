// Channel: one libssh2 channel on a DeviceSession, with the steps made on it:
// its opening and ending (channel.cc), its data (channel_stream.cc) and its
// "exec" request (command_request.cc). Every step that can wait is handed
// its deadline.
#pragma once

#include <libssh2.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/deadline.h"
#include "channel/command_verdict.h"
#include "records/failure.h"
#include "records/ssh_error.h"
#include "ssh/device_session.h"

namespace kr250 {

// Told the bytes of the buffer sent so far after each write the device
// accepted.
using WriteProgress = std::function<void(std::uint64_t sent)>;

// Asked before every write of a stream, and whenever a write finds no room,
// whether to pause it; asked while libssh2's reading is bounded by the
// write's deadline.
using PauseCheck = std::function<bool()>;

using OutputSink = std::function<void(std::span<const std::byte>)>;

// Called about once a second while a command's output is waited for.
using WaitTick = std::function<void()>;

// An "exec" request that is out on the wire, and the device's answer once
// it has been read.
struct CommandRequest {
  struct AwaitingAnswer {};
  struct Accepted {};
  // A refusal holds the error libssh2 made of it.
  std::variant<AwaitingAnswer, Accepted, SshError> state;

  [[nodiscard]] bool answered() const { return !std::holds_alternative<AwaitingAnswer>(state); }
  [[nodiscard]] const SshError* refusal() const { return std::get_if<SshError>(&state); }
};

// Owns one LIBSSH2_CHANNEL and holds the DeviceSession it was opened on,
// which outlives it. Releasing it never waits: a channel released by a
// failing run, or one that the device has not closed yet, gives the
// connection up first. The ending steps fail as step::ClosingChannel.
class Channel {
 public:
  Channel() = default;
  Channel(const DeviceSession& session, LIBSSH2_CHANNEL* channel) : session_(&session), channel_(channel) {}
  Channel(Channel&& other) noexcept : session_(other.session_), channel_(other.channel_) {
    other.channel_ = nullptr;
  }
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { release(); }

  [[nodiscard]] LIBSSH2_CHANNEL* get() const { return channel_; }
  [[nodiscard]] const DeviceSession& session() const { return *session_; }

  // Ending and closing (channel.cc).

  // Whether the device has sent its end-of-file on the channel or closed it,
  // once what it has sent so far is taken in (without waiting for more;
  // libssh2 reads by `deadline` at the latest). For a channel that carries
  // no command yet: the device gave it up (an idle channel's time-out, say).
  [[nodiscard]] std::expected<bool, ErrorRecord> device_ended(const Deadline& deadline) const;
  // Waits for the device's close of the channel, its end-of-file already in.
  [[nodiscard]] std::expected<void, ErrorRecord> wait_close(const Deadline& deadline) const;
  // Sends close (and end-of-file first, if not sent yet) without waiting for
  // the device's close.
  [[nodiscard]] std::expected<void, ErrorRecord> send_close(const Deadline& deadline) const;
  // Waits for the device's end-of-file and then its close of the channel.
  [[nodiscard]] std::expected<void, ErrorRecord> wait_closed(const Deadline& deadline) const;
  // Ending a channel from this side, one step at a time, so that several
  // channels can be ended side by side: every end-of-file sent before the
  // first is awaited.
  [[nodiscard]] std::expected<void, ErrorRecord> send_eof(const Deadline& deadline) const;
  [[nodiscard]] std::expected<void, ErrorRecord> wait_eof(const Deadline& deadline) const;
  // Sends close (and end-of-file first, if not sent yet) and waits for the
  // device's close.
  [[nodiscard]] std::expected<void, ErrorRecord> close_after_eof(const Deadline& deadline) const;
  // close_after_eof for the channel of a command that succeeded, failing as
  // step::ClosingCommand.
  [[nodiscard]] std::expected<void, ErrorRecord> close_command(const Deadline& deadline) const;

  // Data (channel_stream.cc).

  // Writes every byte of `data` on stream 0, handing libssh2 the whole
  // unsent remainder each time, all of it by `deadline` (the protocol's own
  // lines).
  [[nodiscard]] std::expected<void, ErrorRecord> write_whole(std::span<const std::byte> data,
                                                             const Deadline& deadline) const;
  // Writes `data` (a file's contents) on stream 0, bounded by the stall
  // rule: the device must accept the first whole packet's worth (32 KiB, or
  // the rest when less is left) by `stall_by`, and each next one within the
  // same budget again (Deadline::renewed); a device that opens no window, or
  // opens it a trickle at a time, fails with a timed-out error. `progress`
  // (may be empty) is told the bytes of `data` sent after each accepted
  // write. Once `pause` (may be empty) says so, returns before the next
  // write with the count written so far; else that count is all of `data`.
  [[nodiscard]] std::expected<std::size_t, ErrorRecord> write_stream(std::span<const std::byte> data,
                                                                     const Deadline& stall_by,
                                                                     const WriteProgress& progress = {},
                                                                     const PauseCheck& pause = {}) const;
  // Whether the device has sent anything on the channel that is not read
  // yet (standard output, standard error, or its end).
  [[nodiscard]] bool has_unread_input() const;
  // Reads standard output into `out` and standard error into `err` until
  // the device's end-of-file, with no unread data left on either stream;
  // extended data of any other type is read and discarded, so the end is
  // always seen. Reading everything keeps the receive window open, so a
  // command that writes a lot never stalls on its output. Fails with the
  // timed-out error once `deadline` has passed, output or not, or with the
  // read's error. `tick` (may be empty) is called about once a second until
  // the end, the first time a second after the start.
  [[nodiscard]] std::expected<void, ErrorRecord> drain_output(const OutputSink& out, const OutputSink& err,
                                                              const Deadline& deadline,
                                                              const WaitTick& tick = {}) const;

  // The "exec" request (command_request.cc).

  // Sends an "exec" request and waits for the device to accept it.
  [[nodiscard]] std::expected<void, ErrorRecord> start_command(std::string_view command,
                                                               const Deadline& deadline) const;
  // Sends an "exec" request and returns as soon as the whole request has
  // gone to the socket, by `deadline`, so that what the command reads can
  // follow it in the same round trip: the device starts the command before
  // it reads the channel's next data. The answer is read by
  // confirm_command, before anything else of the channel is relied on.
  [[nodiscard]] std::expected<CommandRequest, ErrorRecord> send_command(std::string_view command,
                                                                        const Deadline& deadline) const;
  // Waits, by `deadline`, for the device to accept a request made by
  // send_command; fails with its refusal.
  [[nodiscard]] std::expected<void, ErrorRecord> confirm_command(CommandRequest& request,
                                                                 const Deadline& deadline) const;
  // Takes the device's answer to a request made by send_command if it has
  // come, without waiting (libssh2 reads what the socket holds: call it
  // under a reading bound); whether the answer is known (in `request`).
  [[nodiscard]] bool poll_command(CommandRequest& request) const;
  // How the command on the channel ended, as far as the device told: read
  // once the device has closed the channel.
  [[nodiscard]] ProcessEnd process_end() const;

 private:
  void release();
  // Drives `call` (a libssh2 step that ends the channel) by `deadline`.
  [[nodiscard]] std::expected<void, ErrorRecord> run_on(const Deadline& deadline,
                                                        int (SessionCalls::*call)(LIBSSH2_CHANNEL*)) const;

  const DeviceSession* session_ = nullptr;
  LIBSSH2_CHANNEL* channel_ = nullptr;
};

// Whether `error` is the device's refusal of a channel (libssh2's -21), as
// opposed to a time-out or a lost connection.
[[nodiscard]] bool is_channel_refusal(const ErrorRecord& error);

// A "session" channel with a 2 MiB receive window and 32 KiB packets,
// opened by `deadline`. The openings fail as step::OpeningChannel.
[[nodiscard]] std::expected<Channel, ErrorRecord> open_session_channel(const DeviceSession& session,
                                                                        const Deadline& deadline);

// A session channel opened right after this side closed another one: a
// device that allows one session channel at a time may still count the
// closed one when the request arrives with the close (OpenSSH frees it on
// its next turn), so one refusal is asked again once; a second refusal is
// the device's answer.
[[nodiscard]] std::expected<Channel, ErrorRecord> open_session_channel_after_close(const DeviceSession& session,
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
[[nodiscard]] std::expected<ChannelOpening, ErrorRecord> send_channel_open(const DeviceSession& session,
                                                                            const Deadline& deadline);

// The channel of an opening sent by send_channel_open, once the device has
// confirmed it, by `deadline`; fails with its refusal.
[[nodiscard]] std::expected<Channel, ErrorRecord> finish_channel_open(const DeviceSession& session,
                                                                       ChannelOpening& opening,
                                                                       const Deadline& deadline);

}  // namespace kr250
