/*
 * Takes a started command from its running output to a verdict. The output is drained first, with
 * the tail of standard error kept in a TailKeeper; then the device's end-of-file and close are
 * awaited, and only after the close are exit status and signal read from the channel. The caller
 * hands the TailKeeper from the first step to the later ones, where its last lines go into a
 * failure record.
 */
#include "channel/command_end.h"

#include "ssh/session_wait.h"

namespace kr250 {
namespace {

// How much of a command's standard error is kept for the diagnostic.
constexpr std::size_t stderr_tail_bytes = 2048;
// The byte limit applies first, so long lines can leave fewer than 8, the first of them cut at its
// start.
constexpr std::size_t stderr_tail_lines = 8;

}  // namespace

void TailKeeper::append(std::span<const std::byte> bytes) {
  // Earlier bytes of a large chunk would only be pushed out again: of 5000 bytes, the last 2048
  // enter the loop.
  if (bytes.size() > stderr_tail_bytes) bytes = bytes.last(stderr_tail_bytes);
  for (const std::byte b : bytes) {
    tail_.push_back(static_cast<char>(b));
    if (tail_.size() > stderr_tail_bytes) tail_.pop_front();
  }
}

std::string TailKeeper::last_lines() const {
  std::string text(tail_.begin(), tail_.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::size_t start = text.size();
  std::size_t lines = 0;
  while (start > 0) {
    const auto newline = text.rfind('\n', start - 1);
    if (newline == std::string::npos) {
      start = 0;
      break;
    }
    if (++lines == stderr_tail_lines) {
      start = newline + 1;
      break;
    }
    start = newline;
  }
  return text.substr(start);
}

ProcessEnd process_end(const DeviceSession& session, const Channel& channel) {
  ProcessEnd end;
  // libssh2 reports an exit status of 0 when none came: only one that
  // arrived counts.
  if (libssh2_channel_has_exit_status(channel.get()) == 1) {
    end.exit_status = libssh2_channel_get_exit_status(channel.get());
  }
  char* signal = nullptr;
  std::size_t signal_length = 0;
  libssh2_channel_get_exit_signal(channel.get(), &signal, &signal_length, nullptr, nullptr, nullptr, nullptr);
  // The name is libssh2's allocation: it is copied, then freed through the same session.
  if (signal != nullptr) {
    end.exit_signal.emplace(signal, signal_length);
    libssh2_free(session.raw(), signal);
  }
  return end;
}

std::expected<TailKeeper, ErrorRecord> read_command_output(const DeviceSession& session, const Channel& channel,
                                                           const OutputSink& out, const Deadline& deadline,
                                                           const WaitTick& tick) {
  TailKeeper stderr_tail;
  const OutputSink keep_tail = [&](std::span<const std::byte> bytes) { stderr_tail.append(bytes); };
  auto drained = drain_output(session, channel, out, keep_tail, deadline, tick);
  if (!drained) return std::unexpected(std::move(drained.error()));
  return stderr_tail;
}

std::expected<ProcessEnd, ErrorRecord> command_end(const DeviceSession& session, const Channel& channel,
                                                    std::string_view name, const TailKeeper& stderr_tail,
                                                    const Deadline& deadline) {
  const auto failed = [&](std::string_view waiting_for, ErrorRecord error) -> std::unexpected<ErrorRecord> {
    // A lost connection is passed on unchanged, so that the caller can tell it from a failed
    // command.
    if (error.get<ConnectionLost>() != nullptr) return std::unexpected(std::move(error));
    return std::unexpected(ErrorRecord(CommandFailed{
        std::string(name), "unknown: waiting for " + std::string(waiting_for) + " failed: " + error.message(),
        stderr_tail.last_lines()}));
  };
  if (auto eof = wait_eof(session, channel, deadline); !eof) return failed("its end", std::move(eof.error()));
  if (auto closed = wait_close(session, channel, deadline); !closed) {
    return failed("its channel to close", std::move(closed.error()));
  }
  return process_end(session, channel);
}

std::expected<void, ErrorRecord> command_outcome(const DeviceSession& session, const Channel& channel,
                                                  std::string_view name, const TailKeeper& stderr_tail,
                                                  const Deadline& deadline) {
  auto end = command_end(session, channel, name, stderr_tail, deadline);
  if (!end) return std::unexpected(std::move(end.error()));
  auto verdict = command_verdict(name, *end, stderr_tail.last_lines());
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return {};
}

}  // namespace kr250
