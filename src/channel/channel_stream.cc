#include "channel/channel.h"

#include <algorithm>
#include <array>
#include <optional>

#include "channel/window_bound.h"
#include "ssh/session_wait.h"

namespace kr250 {
namespace {

// How much the device must accept within each stall time-out.
constexpr std::size_t whole_packet = 32768;

constexpr auto tick_interval = std::chrono::seconds(1);

ErrorRecord stream_error(const DeviceSession& session, long long rc) {
  return io_error_from_ssh(session.calls().error(static_cast<int>(rc)));
}

// Writes `data` by `deadline`; with `by_packet`, only the first whole
// packet's worth by `deadline` and each next one by `deadline` renewed once
// the one before was accepted. Stops early, with the count written, once
// `pause` says so.
std::expected<std::size_t, ErrorRecord> write_until(const Channel& channel, std::span<const std::byte> data,
                                                    const Deadline& deadline, bool by_packet,
                                                    const WriteProgress& progress, const PauseCheck& pause) {
  const DeviceSession& session = channel.session();
  std::size_t sent = 0;
  bool paused = false;
  SessionCalls& calls = session.calls();
  WindowBound bound = WindowBound::for_round_trip(calls.round_trip());
  char none = 0;
  for (bool first = true; sent < data.size() && !paused; first = false) {
    const std::size_t goal = by_packet ? sent + std::min(whole_packet, data.size() - sent) : data.size();
    const Deadline goal_by = by_packet && !first ? deadline.renewed() : deadline;
    const auto turn = [&]() -> Turned {
      if (pause && pause()) {
        paused = true;
        return Turn::done;
      }
      const auto rest = data.subspan(sent);
      const unsigned long window = calls.write_window(channel.get());
      bound.saw_window(window);
      if (bound.holds_back(std::min(rest.size(), whole_packet), goal_by.now())) {
        // Held back until the device returns window: libssh2 reads what has
        // arrived, taking none of the channel's data.
        const auto pumped = calls.read(channel.get(), 0, &none, 0);
        if (pumped < 0 && pumped != LIBSSH2_ERROR_EAGAIN) return std::unexpected(stream_error(session, pumped));
        if (calls.write_window(channel.get()) > window) return Turn::again;
        paused = pause && pause();
        return paused ? Turn::done : Turn::would_block;
      }
      const auto rc = calls.write(channel.get(), 0, reinterpret_cast<const char*>(rest.data()), rest.size());
      if (rc == LIBSSH2_ERROR_EAGAIN || rc == 0) {
        // No window, or the socket is full: wait for the device, unless what
        // libssh2 has just read says to pause.
        paused = pause && pause();
        return paused ? Turn::done : Turn::would_block;
      }
      if (rc < 0) return std::unexpected(stream_error(session, rc));
      sent += static_cast<std::size_t>(rc);
      bound.sent(static_cast<std::size_t>(rc));
      if (progress) progress(sent);
      return sent >= goal ? Turn::done : Turn::again;
    };
    while (true) {
      // Driven in parts that end when the bound must be asked again, so
      // that a hold's patience runs out on time; only goal_by ends it.
      const auto look = bound.next_look(goal_by.now());
      auto written =
          drive(session, goal_by, turn, look ? std::optional(goal_by.at_most(*look)) : std::nullopt);
      if (written) break;
      if (!written.error().timed_out() || goal_by.passed()) {
        return std::unexpected(std::move(written.error()));
      }
    }
  }
  return sent;
}

}  // namespace

std::expected<void, ErrorRecord> Channel::write_whole(std::span<const std::byte> data,
                                                      const Deadline& deadline) const {
  auto written = write_until(*this, data, deadline, false, {}, {});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<std::size_t, ErrorRecord> Channel::write_stream(std::span<const std::byte> data,
                                                              const Deadline& stall_by, const WriteProgress& progress,
                                                              const PauseCheck& pause) const {
  return write_until(*this, data, stall_by, true, progress, pause);
}

bool Channel::has_unread_input() const {
  // libssh2 counts the queued data of every stream of this channel alone;
  // its poll call fails on any short packet of the session (a keep-alive's
  // reply) and so cannot tell.
  return session().calls().queued(channel_) != 0 || session().calls().eof(channel_) != 0;
}

std::expected<void, ErrorRecord> Channel::drain_output(const OutputSink& out, const OutputSink& err,
                                                       const Deadline& deadline, const WaitTick& tick) const {
  std::array<std::byte, 32768> buffer{};
  SessionCalls& calls = session().calls();
  const auto read_turn = [&]() -> Turned {
    bool progressed = false;
    bool stderr_empty = false;
    for (const int stream : {0, SSH_EXTENDED_DATA_STDERR}) {
      const auto got = calls.read(channel_, stream, reinterpret_cast<char*>(buffer.data()), buffer.size());
      if (got == LIBSSH2_ERROR_EAGAIN || got == 0) {
        stderr_empty = stream == SSH_EXTENDED_DATA_STDERR;
        continue;
      }
      if (got < 0) return std::unexpected(stream_error(session(), got));
      (stream == 0 ? out : err)(std::span(buffer.data(), static_cast<std::size_t>(got)));
      progressed = true;
    }
    // Extended data of other types is never asked for by a read; left
    // queued, it would hide the end-of-file. Only when the read of standard
    // error has just found none queued does the flush take nothing but
    // other types.
    long long flushed = 0;
    if (stderr_empty) {
      flushed = calls.flush_extended(channel_);
      if (flushed < 0 && flushed != LIBSSH2_ERROR_EAGAIN) return std::unexpected(stream_error(session(), flushed));
    }
    if (calls.eof(channel_) == 1) return Turn::done;
    return progressed || flushed > 0 ? Turn::again : Turn::would_block;
  };
  while (true) {
    // Driven a second at a time, for the tick; only the deadline ends it. A
    // device that keeps the socket busy (output faster than it is read,
    // packets of no interest back to back) is timed out all the same.
    auto drained = drive(session(), deadline, read_turn, deadline.at_most(tick_interval));
    if (drained) return {};
    if (!drained.error().timed_out() || deadline.passed()) return drained;
    if (tick) tick();
  }
}

}  // namespace kr250
