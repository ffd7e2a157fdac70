#include "channel/remote_command.h"

#include "ssh/session_wait.h"

namespace kr250 {
namespace {

// How much of a command's standard error is kept for the diagnostic.
constexpr std::size_t stderr_tail_bytes = 2048;
constexpr std::size_t stderr_tail_lines = 8;

}  // namespace

void TailKeeper::append(std::span<const std::byte> bytes) {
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

std::expected<TailKeeper, ErrorRecord> read_command_output(const Channel& channel, const OutputSink& out,
                                                           const Deadline& deadline, const WaitTick& tick) {
  TailKeeper stderr_tail;
  const OutputSink keep_tail = [&](std::span<const std::byte> bytes) { stderr_tail.append(bytes); };
  auto drained = channel.drain_output(out, keep_tail, deadline, tick);
  if (!drained) return std::unexpected(std::move(drained.error()));
  return stderr_tail;
}

std::expected<ProcessEnd, ErrorRecord> command_end(const Channel& channel, std::string_view name,
                                                    const TailKeeper& stderr_tail, const Deadline& deadline) {
  const auto failed = [&](std::string_view waiting_for, ErrorRecord error) -> std::unexpected<ErrorRecord> {
    if (error.get<ConnectionLost>() != nullptr) return std::unexpected(std::move(error));
    return std::unexpected(ErrorRecord(CommandFailed{
        std::string(name), "unknown: waiting for " + std::string(waiting_for) + " failed: " + error.message(),
        stderr_tail.last_lines()}));
  };
  if (auto eof = channel.wait_eof(deadline); !eof) return failed("its end", std::move(eof.error()));
  if (auto closed = channel.wait_close(deadline); !closed) {
    return failed("its channel to close", std::move(closed.error()));
  }
  return channel.process_end();
}

std::expected<void, ErrorRecord> run_remote_command(ChannelSupply& channels, const RemoteCommand& command,
                                                    const Deadline& started_by,
                                                    const std::function<Deadline()>& ended_by) {
  auto started = channels.start(command.text, started_by, !command.reboots);
  if (!started) return std::unexpected(std::move(started.error()));
  const Channel& channel = *started;
  const Deadline end_by = ended_by();
  auto stderr_tail = read_command_output(channel, command.out, end_by, command.tick);
  if (command.reboots) {
    // The device restarts now and may drop the connection or go silent at
    // any moment, even between its end-of-file and its close.
    if (!stderr_tail || !channel.wait_closed(end_by)) {
      channel.session().give_up();
      return {};
    }
    return command.verdict(channel.process_end(), stderr_tail->last_lines());
  }
  if (!stderr_tail) return std::unexpected(std::move(stderr_tail.error()));
  auto end = command_end(channel, command.name, *stderr_tail, end_by);
  if (!end) return std::unexpected(std::move(end.error()));
  if (auto judged = command.verdict(*end, stderr_tail->last_lines()); !judged) return judged;
  return channel.close_command(end_by);
}

}  // namespace kr250
