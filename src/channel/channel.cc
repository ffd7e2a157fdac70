#include "channel/channel.h"

#include "ssh/session_wait.h"

namespace kr250 {
namespace {

constexpr unsigned channel_window = 2 * 1024 * 1024;
constexpr unsigned channel_packet = 32768;

// Carries a session channel's opening on from where libssh2 left it, by
// `deadline`: until the device has confirmed it, or, with `until_sent`,
// only until the request has gone to the socket (then `opened` is empty
// unless the confirmation came at once).
std::expected<ChannelOpening, ErrorRecord> carry_channel_open(const DeviceSession& session,
                                                               const Deadline& deadline, bool until_sent) {
  constexpr std::string_view type = "session";
  ChannelOpening opening;
  auto carried = drive(session, deadline, [&]() -> Turned {
    LIBSSH2_CHANNEL* channel = session.calls().channel_open(type, channel_window, channel_packet);
    if (channel != nullptr) {
      opening.opened.emplace(session, channel);
      return Turn::done;
    }
    if (session.calls().last_errno() != LIBSSH2_ERROR_EAGAIN) return std::unexpected(session.calls().missing_object());
    // A request only partly handed to the socket must go out whole before
    // libssh2 sends anything else. One that a key re-exchange the device
    // started holds back entirely goes out when the opening is finished.
    if (until_sent && (session.calls().block_directions() & LIBSSH2_SESSION_BLOCK_OUTBOUND) == 0) {
      return Turn::done;
    }
    return Turn::would_block;
  });
  if (!carried) return std::unexpected(failed_at(std::move(carried.error()), step::OpeningChannel{}));
  return opening;
}

}  // namespace

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    release();
    session_ = other.session_;
    channel_ = other.channel_;
    other.channel_ = nullptr;
  }
  return *this;
}

void Channel::release() {
  if (channel_ == nullptr) return;
  if (session_->run_failing()) session_->give_up();
  // The session is non-blocking: a free that would wait for the device's
  // close says so instead, and the connection is given up.
  SessionCalls& calls = session_->calls();
  if (calls.free(channel_) == LIBSSH2_ERROR_EAGAIN) {
    session_->give_up();
    // A data packet of this channel that the socket took only in part holds
    // back every other packet until its write is offered again; offered, its
    // rest goes to the abandoned connection, which takes it unsent.
    const char nothing = 0;
    (void)calls.write(channel_, 0, &nothing, 1);
    (void)calls.free(channel_);
  }
  channel_ = nullptr;
}

bool is_channel_refusal(const ErrorRecord& error) {
  return error.ssh_code() == LIBSSH2_ERROR_CHANNEL_FAILURE;
}

std::expected<ChannelOpening, ErrorRecord> send_channel_open(const DeviceSession& session,
                                                              const Deadline& deadline) {
  return carry_channel_open(session, deadline, true);
}

std::expected<Channel, ErrorRecord> finish_channel_open(const DeviceSession& session, ChannelOpening& opening,
                                                         const Deadline& deadline) {
  if (opening.opened) return std::move(*opening.opened);
  auto finished = carry_channel_open(session, deadline, false);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return std::move(*finished->opened);
}

std::expected<Channel, ErrorRecord> open_session_channel(const DeviceSession& session,
                                                          const Deadline& deadline) {
  auto opening = send_channel_open(session, deadline);
  if (!opening) return std::unexpected(std::move(opening.error()));
  return finish_channel_open(session, *opening, deadline);
}

std::expected<Channel, ErrorRecord> open_session_channel_after_close(const DeviceSession& session,
                                                                      const Deadline& deadline) {
  auto opened = open_session_channel(session, deadline);
  if (opened || !is_channel_refusal(opened.error())) return opened;
  return open_session_channel(session, deadline);
}

std::expected<void, ErrorRecord> Channel::run_on(const Deadline& deadline,
                                                 int (SessionCalls::*call)(LIBSSH2_CHANNEL*)) const {
  auto ended = drive_call(session(), deadline, [&] { return (session().calls().*call)(channel_); });
  if (!ended) return std::unexpected(failed_at(std::move(ended.error()), step::ClosingChannel{}));
  return {};
}

std::expected<bool, ErrorRecord> Channel::device_ended(const Deadline& deadline) const {
  const auto bound = session().bound_reading(deadline);
  // A read of nothing takes in every packet the socket holds and changes
  // nothing else: 0 at the end, else "would block".
  char nothing = 0;
  const auto rc = session().calls().read(channel_, 0, &nothing, 0);
  if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN) {
    return std::unexpected(blame(session(), ErrorRecord(session().calls().error(static_cast<int>(rc)))));
  }
  // libssh2 counts a close as an end-of-file as well.
  return session().calls().eof(channel_) == 1;
}

std::expected<void, ErrorRecord> Channel::wait_close(const Deadline& deadline) const {
  return run_on(deadline, &SessionCalls::wait_closed);
}

std::expected<void, ErrorRecord> Channel::send_close(const Deadline& deadline) const {
  return run_on(deadline, &SessionCalls::close);
}

std::expected<void, ErrorRecord> Channel::wait_closed(const Deadline& deadline) const {
  if (auto eof = wait_eof(deadline); !eof) return eof;
  return wait_close(deadline);
}

std::expected<void, ErrorRecord> Channel::send_eof(const Deadline& deadline) const {
  return run_on(deadline, &SessionCalls::send_eof);
}

std::expected<void, ErrorRecord> Channel::wait_eof(const Deadline& deadline) const {
  return run_on(deadline, &SessionCalls::wait_eof);
}

std::expected<void, ErrorRecord> Channel::close_after_eof(const Deadline& deadline) const {
  if (auto closed = send_close(deadline); !closed) return closed;
  return wait_close(deadline);
}

std::expected<void, ErrorRecord> Channel::close_command(const Deadline& deadline) const {
  auto closed = close_after_eof(deadline);
  if (!closed) return std::unexpected(failed_at(std::move(closed.error()), step::ClosingCommand{}));
  return {};
}

}  // namespace kr250
