#include "scp_upload.h"

#include <string>

namespace kr250 {
namespace {

// The longest message line accepted from the sink.
constexpr std::size_t max_sink_message = 1024;

// Reads the sink's one-byte answer: 0 is success; 1 (warning) or 2 (fatal)
// come with a message line.
std::expected<void, ScpFailure> read_answer(const DeviceSession& session, const Channel& channel,
                                            std::string_view remote_path, std::string_view waiting_for) {
  const auto refused = [&](std::int32_t status, std::string message) {
    return std::unexpected(ScpFailure(ScpSinkError{std::string(remote_path), status, std::move(message)}));
  };
  char answer = 0;
  const auto got = libssh2_channel_read_ex(channel.get(), 0, &answer, 1);
  if (got < 0) return std::unexpected(ScpFailure(make_ssh_error(session.raw(), static_cast<int>(got))));
  if (got == 0) {
    return refused(-1, "the device's scp ended without answering " + std::string(waiting_for));
  }
  if (answer == 0) return {};
  std::string message;
  char c = 0;
  while (message.size() < max_sink_message && libssh2_channel_read_ex(channel.get(), 0, &c, 1) == 1 &&
         c != '\n') {
    message.push_back(c);
  }
  if (answer != 1 && answer != 2) {
    return refused(static_cast<unsigned char>(answer),
                   "unexpected answer to " + std::string(waiting_for) + ": " + message);
  }
  return refused(answer, std::move(message));
}

std::expected<void, ScpFailure> write_text(const DeviceSession& session, const Channel& channel,
                                           std::string_view text) {
  auto written = write_all(session, channel, std::as_bytes(std::span(text.data(), text.size())));
  if (!written) return std::unexpected(ScpFailure(std::move(written.error())));
  return {};
}

}  // namespace

std::expected<Channel, ScpFailure> start_scp_upload(const DeviceSession& session,
                                                    std::string_view remote_path, int mode,
                                                    std::uint64_t size) {
  if (remote_path.find('\'') != std::string_view::npos || remote_path.find('\n') != std::string_view::npos) {
    return std::unexpected(ScpFailure(SshError{LIBSSH2_ERROR_INVAL, "remote path cannot be quoted for scp"}));
  }
  auto channel = open_session_channel(session);
  if (!channel) return std::unexpected(ScpFailure(std::move(channel.error())));
  // Quoted as libssh2 quotes it, so the device sees the same command line.
  const std::string command = "scp -t '" + std::string(remote_path) + "'";
  if (auto started = start_command(session, *channel, command); !started) {
    return std::unexpected(ScpFailure(std::move(started.error())));
  }
  if (auto ready = read_answer(session, *channel, remote_path, "the start of the upload"); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  const auto slash = remote_path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  char mode_text[16];
  std::snprintf(mode_text, sizeof mode_text, "C0%o ", static_cast<unsigned>(mode & 07777));
  const std::string header = mode_text + std::to_string(size) + " " + std::string(base) + "\n";
  if (auto sent = write_text(session, *channel, header); !sent) return std::unexpected(std::move(sent.error()));
  if (auto accepted = read_answer(session, *channel, remote_path, "the file header"); !accepted) {
    return std::unexpected(std::move(accepted.error()));
  }
  return std::move(*channel);
}

std::expected<void, ScpFailure> confirm_stored(const DeviceSession& session, const Channel& channel,
                                               std::string_view remote_path) {
  if (auto sent = write_text(session, channel, std::string_view("\0", 1)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return read_answer(session, channel, remote_path, "the end of the file");
}

}  // namespace kr250
