#include "channel.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace kr250 {
namespace {

constexpr unsigned channel_window = 2 * 1024 * 1024;
constexpr unsigned channel_packet = 32768;

// How much the device must accept within each stall time-out.
constexpr std::size_t whole_packet = 32768;

constexpr auto tick_interval = std::chrono::seconds(1);

constexpr std::string_view exec_request = "exec";

IoError stream_error(const DeviceSession& session, long long rc) {
  return io_error_from_ssh(make_ssh_error(session.raw(), static_cast<int>(rc)));
}

// Writes `data` by `deadline`; with `stall_timeout`, the deadline moves on
// by that much each time a whole packet's worth was accepted. Stops early,
// with the count written, once `pause` says so.
std::expected<std::size_t, IoError> write_until(const DeviceSession& session, const Channel& channel,
                                                std::span<const std::byte> data, Deadline deadline,
                                                std::optional<std::chrono::seconds> stall_timeout,
                                                const WriteProgress& progress, const PauseCheck& pause) {
  std::size_t sent = 0;
  std::size_t goal = std::min(whole_packet, data.size());
  std::size_t since_goal_set = 0;
  while (sent < data.size()) {
    if (deadline.passed()) return std::unexpected(timed_out_error());
    if (pause && pause()) return sent;
    const auto bound = session.bound_reading(deadline);
    const auto rest = data.subspan(sent);
    const auto written =
        libssh2_channel_write_ex(channel.get(), 0, reinterpret_cast<const char*>(rest.data()), rest.size());
    if (written == LIBSSH2_ERROR_EAGAIN || written == 0) {
      // No window, or the socket is full: wait for the device, unless what
      // libssh2 has just read says to pause.
      if (pause && pause()) return sent;
      if (auto waited = session.wait(deadline); !waited) return std::unexpected(std::move(waited.error()));
      continue;
    }
    if (written < 0) return std::unexpected(stream_error(session, written));
    sent += static_cast<std::size_t>(written);
    since_goal_set += static_cast<std::size_t>(written);
    if (progress) progress(sent);
    if (stall_timeout && since_goal_set >= goal) {
      deadline = Deadline::after(*stall_timeout);
      goal = std::min(whole_packet, data.size() - sent);
      since_goal_set = 0;
    }
  }
  return sent;
}

// Carries a session channel's opening on from where libssh2 left it, by
// `deadline`: until the device has confirmed it, or, with `until_sent`,
// only until the request has gone to the socket (then `opened` is empty
// unless the confirmation came at once).
std::expected<ChannelOpening, SshError> carry_channel_open(const DeviceSession& session, const Deadline& deadline,
                                                           bool until_sent) {
  constexpr std::string_view type = "session";
  const auto bound = session.bound_reading(deadline);
  while (true) {
    LIBSSH2_CHANNEL* channel = libssh2_channel_open_ex(session.raw(), type.data(),
                                                       static_cast<unsigned>(type.size()), channel_window,
                                                       channel_packet, nullptr, 0);
    if (channel != nullptr) return ChannelOpening{Channel(session, channel)};
    if (libssh2_session_last_errno(session.raw()) != LIBSSH2_ERROR_EAGAIN) {
      return std::unexpected(missing_object_error(session.raw()));
    }
    // A request only partly handed to the socket must go out whole before
    // libssh2 sends anything else. One that a key re-exchange the device
    // started holds back entirely goes out when the opening is finished.
    if (until_sent && (libssh2_session_block_directions(session.raw()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) == 0) {
      return ChannelOpening{};
    }
    if (auto waited = session.wait_for_libssh2(deadline); !waited) return std::unexpected(std::move(waited.error()));
  }
}

}  // namespace

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    release();
    socket_ = other.socket_;
    channel_ = other.channel_;
    other.channel_ = nullptr;
  }
  return *this;
}

void Channel::release() {
  if (channel_ == nullptr) return;
  // The session is non-blocking: a free that would wait for the device's
  // close says so instead, and the connection is given up.
  if (libssh2_channel_free(channel_) == LIBSSH2_ERROR_EAGAIN) {
    shut_down(socket_);
    (void)libssh2_channel_free(channel_);
  }
  channel_ = nullptr;
}

std::expected<ChannelOpening, SshError> send_channel_open(const DeviceSession& session,
                                                          const Deadline& deadline) {
  return carry_channel_open(session, deadline, true);
}

std::expected<Channel, SshError> finish_channel_open(const DeviceSession& session, ChannelOpening& opening,
                                                     const Deadline& deadline) {
  if (opening.opened) return std::move(*opening.opened);
  auto finished = carry_channel_open(session, deadline, false);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return std::move(*finished->opened);
}

std::expected<Channel, SshError> open_session_channel(const DeviceSession& session, const Deadline& deadline) {
  auto opening = send_channel_open(session, deadline);
  if (!opening) return std::unexpected(std::move(opening.error()));
  return finish_channel_open(session, *opening, deadline);
}

std::expected<void, IoError> write_all(const DeviceSession& session, const Channel& channel,
                                       std::span<const std::byte> data, const Deadline& deadline) {
  auto written = write_until(session, channel, data, deadline, std::nullopt, {}, {});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<std::size_t, IoError> write_stream(const DeviceSession& session, const Channel& channel,
                                                 std::span<const std::byte> data,
                                                 std::chrono::seconds stall_timeout,
                                                 const WriteProgress& progress, const PauseCheck& pause) {
  return write_until(session, channel, data, Deadline::after(stall_timeout), stall_timeout, progress, pause);
}

bool has_unread_input(const Channel& channel) {
  // Asked with 1, libssh2 looks for data of any stream.
  return libssh2_poll_channel_read(channel.get(), 1) != 0 || libssh2_channel_eof(channel.get()) != 0;
}

std::expected<CommandRequest, SshError> send_command(const DeviceSession& session, const Channel& channel,
                                                    std::string_view command, const Deadline& deadline) {
  auto text = c_string_for_libssh2(command);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto bound = session.bound_reading(deadline);
  while (true) {
    // libssh2 gives no sign of how far a request has got but its error: a
    // request not yet wholly handed to the socket (the socket is full, or a
    // key re-exchange the device started holds every new packet back) says
    // "would block" with that error set; once sent, it waits for the answer
    // without setting one. Data written on the channel before the request
    // is out would reach the device ahead of it, where it is dropped.
    libssh2_session_set_last_error(session.raw(), 0, nullptr);
    const int rc = libssh2_channel_process_startup(channel.get(), exec_request.data(),
                                                   static_cast<unsigned>(exec_request.size()), text->data(),
                                                   static_cast<unsigned>(text->size()));
    if (rc == 0) return CommandRequest{.accepted = true, .refused = std::nullopt};
    if (rc != LIBSSH2_ERROR_EAGAIN) return std::unexpected(make_ssh_error(session.raw(), rc));
    const bool still_sending = libssh2_session_last_errno(session.raw()) != 0 ||
                               (libssh2_session_block_directions(session.raw()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    if (!still_sending) return CommandRequest{};
    if (auto waited = session.wait_for_libssh2(deadline); !waited) return std::unexpected(std::move(waited.error()));
  }
}

bool poll_command(const DeviceSession& session, const Channel& channel, CommandRequest& request) {
  if (request.accepted || request.refused) return true;
  // The request is out: libssh2 only looks for its answer and takes no text.
  const int rc = libssh2_channel_process_startup(channel.get(), exec_request.data(),
                                                 static_cast<unsigned>(exec_request.size()), nullptr, 0);
  if (rc == LIBSSH2_ERROR_EAGAIN) return false;
  if (rc == 0) {
    request.accepted = true;
  } else {
    request.refused = make_ssh_error(session.raw(), rc);
  }
  return true;
}

std::expected<void, SshError> confirm_command(const DeviceSession& session, const Channel& channel,
                                              CommandRequest& request, const Deadline& deadline) {
  const auto bound = session.bound_reading(deadline);
  while (!poll_command(session, channel, request)) {
    if (auto waited = session.wait_for_libssh2(deadline); !waited) return waited;
  }
  if (request.refused) return std::unexpected(*request.refused);
  return {};
}

std::expected<void, SshError> start_command(const DeviceSession& session, const Channel& channel,
                                            std::string_view command, const Deadline& deadline) {
  auto request = send_command(session, channel, command, deadline);
  if (!request) return std::unexpected(std::move(request.error()));
  return confirm_command(session, channel, *request, deadline);
}

std::expected<void, IoError> drain_output(const DeviceSession& session, const Channel& channel,
                                          const OutputSink& out, const OutputSink& err,
                                          const Deadline& deadline, const WaitTick& tick) {
  const auto bound = session.bound_reading(deadline);
  std::array<std::byte, 32768> buffer{};
  auto next_tick = deadline.now() + tick_interval;
  const auto tick_when_due = [&] {
    if (deadline.now() < next_tick) return;
    if (tick) tick();
    next_tick = deadline.now() + tick_interval;
  };
  while (true) {
    // A device that keeps the socket busy (output faster than it is read,
    // packets of no interest back to back) is timed out all the same.
    if (deadline.passed()) return std::unexpected(timed_out_error());
    tick_when_due();
    bool progressed = false;
    bool stderr_drained = false;
    for (const int stream : {0, SSH_EXTENDED_DATA_STDERR}) {
      const OutputSink& sink = stream == 0 ? out : err;
      // Output that never pauses still lets the turn end for the deadline
      // and the tick.
      while (!deadline.passed() && deadline.now() < next_tick) {
        const auto got = libssh2_channel_read_ex(channel.get(), stream,
                                                 reinterpret_cast<char*>(buffer.data()), buffer.size());
        if (got == LIBSSH2_ERROR_EAGAIN || got == 0) {
          stderr_drained = stream == SSH_EXTENDED_DATA_STDERR;
          break;
        }
        if (got < 0) return std::unexpected(stream_error(session, got));
        sink(std::span(buffer.data(), static_cast<std::size_t>(got)));
        progressed = true;
      }
    }
    // Extended data of other types is never asked for by a read; left
    // queued, it would hide the end-of-file. Only once standard error has
    // been read to its end, with no read since, does the flush take nothing
    // but other types.
    long long flushed = 0;
    if (stderr_drained) {
      flushed = libssh2_channel_flush_ex(channel.get(), LIBSSH2_CHANNEL_FLUSH_EXTENDED_DATA);
      if (flushed < 0 && flushed != LIBSSH2_ERROR_EAGAIN) return std::unexpected(stream_error(session, flushed));
    }
    if (libssh2_channel_eof(channel.get()) == 1) return {};
    if (progressed || flushed > 0) continue;
    // Waited in slices up to the next tick; only the deadline ends it.
    auto waited = session.wait(deadline.at_most(next_tick - deadline.now()));
    if (!waited && (deadline.passed() || waited.error().kind() != ErrorKind::timed_out)) {
      return std::unexpected(std::move(waited.error()));
    }
  }
}

std::expected<void, SshError> wait_closed(const DeviceSession& session, const Channel& channel,
                                          const Deadline& deadline) {
  if (auto eof = wait_eof(session, channel, deadline); !eof) return eof;
  return session.run(deadline, [&] { return libssh2_channel_wait_closed(channel.get()); });
}

std::expected<void, SshError> send_eof(const DeviceSession& session, const Channel& channel,
                                       const Deadline& deadline) {
  return session.run(deadline, [&] { return libssh2_channel_send_eof(channel.get()); });
}

std::expected<void, SshError> wait_eof(const DeviceSession& session, const Channel& channel,
                                       const Deadline& deadline) {
  return session.run(deadline, [&] { return libssh2_channel_wait_eof(channel.get()); });
}

std::expected<void, SshError> close_after_eof(const DeviceSession& session, const Channel& channel,
                                              const Deadline& deadline) {
  if (auto closed = session.run(deadline, [&] { return libssh2_channel_close(channel.get()); }); !closed) {
    return closed;
  }
  return session.run(deadline, [&] { return libssh2_channel_wait_closed(channel.get()); });
}

}  // namespace kr250
