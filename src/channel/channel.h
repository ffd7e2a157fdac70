// Channel: one libssh2 channel on a DeviceSession, its opening, and its
// ending. Every step that can wait is handed its deadline.
#pragma once

#include <libssh2.h>

#include <expected>
#include <optional>
#include <string_view>

#include "base/deadline.h"
#include "records/failure.h"
#include "ssh/device_session.h"

namespace kr250 {

// Owns one LIBSSH2_CHANNEL, released before the DeviceSession it was opened
// on. Releasing it never waits: a channel released by a failing run, or one
// that the device has not closed yet, gives the connection up first.
class Channel {
 public:
  Channel() = default;
  Channel(const DeviceSession& session, LIBSSH2_CHANNEL* channel)
      : socket_(session.socket()), link_(&session.link()), channel_(channel) {}
  Channel(Channel&& other) noexcept : socket_(other.socket_), link_(other.link_), channel_(other.channel_) {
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
  LinkWatch* link_ = nullptr;
  LIBSSH2_CHANNEL* channel_ = nullptr;
};

// Whether `error` is the device's refusal of a channel (libssh2's -21), as
// opposed to a time-out or a lost connection.
[[nodiscard]] bool is_channel_refusal(const ErrorRecord& error);

// A "session" channel with a 2 MiB receive window and 32 KiB packets,
// opened by `deadline`. The openings fail as step::OpeningChannel, the
// ending steps below as step::ClosingChannel.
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

// Whether the device has sent its end-of-file on the channel or closed it,
// once what it has sent so far is taken in (without waiting for more; libssh2
// reads by `deadline` at the latest). For a channel that carries no command
// yet: the device gave it up (an idle channel's time-out, say).
[[nodiscard]] std::expected<bool, ErrorRecord> device_ended(const DeviceSession& session,
                                                             const Channel& channel, const Deadline& deadline);

// Waits for the device's close of the channel, its end-of-file already in.
[[nodiscard]] std::expected<void, ErrorRecord> wait_close(const DeviceSession& session, const Channel& channel,
                                                           const Deadline& deadline);

// Sends close (and end-of-file first, if not sent yet) without waiting for
// the device's close.
[[nodiscard]] std::expected<void, ErrorRecord> send_close(const DeviceSession& session, const Channel& channel,
                                                           const Deadline& deadline);

// Waits for the device's end-of-file and then its close of the channel.
[[nodiscard]] std::expected<void, ErrorRecord> wait_closed(const DeviceSession& session,
                                                            const Channel& channel, const Deadline& deadline);

// Ending a channel from this side, one step at a time, so that several
// channels can be ended side by side: every end-of-file sent before the
// first is awaited.
[[nodiscard]] std::expected<void, ErrorRecord> send_eof(const DeviceSession& session, const Channel& channel,
                                                         const Deadline& deadline);
[[nodiscard]] std::expected<void, ErrorRecord> wait_eof(const DeviceSession& session, const Channel& channel,
                                                         const Deadline& deadline);
// Sends close (and end-of-file first, if not sent yet) and waits for the
// device's close.
[[nodiscard]] std::expected<void, ErrorRecord> close_after_eof(const DeviceSession& session,
                                                                const Channel& channel, const Deadline& deadline);

// close_after_eof for the channel of a command that succeeded, failing as
// step::ClosingCommand.
[[nodiscard]] std::expected<void, ErrorRecord> close_command_channel(const DeviceSession& session,
                                                                     const Channel& channel, const Deadline& deadline);

}  // namespace kr250
