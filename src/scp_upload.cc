#include "scp_upload.h"

#include <cstdio>
#include <string>

#include "scp_answer.h"

namespace kr250 {
namespace {

// Reads the sink's answer (see scp_answer.h) byte by byte from what libssh2
// has received, so nothing past the answer is taken; waits only on the
// socket, for the whole answer by `deadline`.
std::expected<void, ScpFailure> read_answer(const DeviceSession& session, const Channel& channel,
                                            std::string_view remote_path, std::string_view waiting_for,
                                            const Deadline& deadline) {
  const auto refused = [&](std::int32_t status, std::string message) {
    return std::unexpected(ScpFailure(ScpSinkError{std::string(remote_path), status, std::move(message)}));
  };
  const auto bound = session.bound_reading(deadline);
  ScpAnswer answer;
  while (answer.state() == ScpAnswer::State::need_more) {
    if (deadline.passed()) return std::unexpected(ScpFailure(timed_out_error()));
    std::byte byte{};
    const auto got = libssh2_channel_read_ex(channel.get(), 0, reinterpret_cast<char*>(&byte), 1);
    if (got == LIBSSH2_ERROR_EAGAIN) {
      if (auto waited = session.wait(deadline); !waited) return std::unexpected(ScpFailure(std::move(waited.error())));
      continue;
    }
    if (got < 0) return std::unexpected(ScpFailure(make_ssh_error(session.raw(), static_cast<int>(got))));
    if (got == 0) {
      return refused(-1, "the device's scp ended without answering " + std::string(waiting_for));
    }
    (void)answer.feed(std::span(&byte, 1));
  }
  if (answer.state() == ScpAnswer::State::accepted) return {};
  if (answer.status() != 1 && answer.status() != 2) {
    return refused(answer.status(), "unexpected answer to " + std::string(waiting_for) + ": " + answer.message());
  }
  return refused(answer.status(), answer.message());
}

std::expected<void, ScpFailure> write_text(const DeviceSession& session, const Channel& channel,
                                           std::string_view text, const Deadline& deadline) {
  auto written = write_all(session, channel, std::as_bytes(std::span(text.data(), text.size())), deadline);
  if (!written) return std::unexpected(ScpFailure(std::move(written.error())));
  return {};
}

std::expected<Channel, ScpFailure> start_on(const DeviceSession& session, std::string_view remote_path,
                                            int mode, std::uint64_t size, std::chrono::seconds response_timeout,
                                            Channel& channel) {
  const auto started_by = Deadline::after(response_timeout);
  auto opened = open_session_channel(session, started_by);
  if (!opened) return std::unexpected(ScpFailure(std::move(opened.error())));
  channel = std::move(*opened);
  // Quoted as libssh2 quotes it, so the device sees the same command line.
  const std::string command = "scp -t '" + std::string(remote_path) + "'";
  if (auto started = start_command(session, channel, command, started_by); !started) {
    return std::unexpected(ScpFailure(std::move(started.error())));
  }
  // The header follows the command at once: the sink reads it only after it
  // has said it is ready, so the channel sees the same bytes in the same
  // order, and the ready byte and the header's answer come back in one round
  // trip. Both are read, in order, each answer whole.
  const auto slash = remote_path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  char mode_text[16];
  std::snprintf(mode_text, sizeof mode_text, "C0%o ", static_cast<unsigned>(mode & 07777));
  const std::string header = mode_text + std::to_string(size) + " " + std::string(base) + "\n";
  const auto ready_by = Deadline::after(response_timeout);
  if (auto sent = write_text(session, channel, header, ready_by); !sent) return std::unexpected(std::move(sent.error()));
  if (auto ready = read_answer(session, channel, remote_path, "the start of the upload", ready_by); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  const auto accepted_by = Deadline::after(response_timeout);
  if (auto accepted = read_answer(session, channel, remote_path, "the file header", accepted_by); !accepted) {
    return std::unexpected(std::move(accepted.error()));
  }
  return std::move(channel);
}

}  // namespace

std::expected<Channel, ScpFailure> start_scp_upload(const DeviceSession& session, std::string_view remote_path,
                                                    int mode, std::uint64_t size,
                                                    std::chrono::seconds response_timeout) {
  if (remote_path.find('\'') != std::string_view::npos || remote_path.find('\n') != std::string_view::npos) {
    return std::unexpected(ScpFailure(SshError{LIBSSH2_ERROR_INVAL, "remote path cannot be quoted for scp"}));
  }
  Channel channel;
  auto started = start_on(session, remote_path, mode, size, response_timeout, channel);
  // The run ends with this failure: the device is given up before the
  // channel is released here, so the release does not wait for it.
  if (!started) session.give_up();
  return started;
}

std::expected<void, ScpFailure> send_closing_byte(const DeviceSession& session, const Channel& channel,
                                                  const Deadline& deadline) {
  return write_text(session, channel, std::string_view("\0", 1), deadline);
}

std::expected<void, ScpFailure> read_stored_answer(const DeviceSession& session, const Channel& channel,
                                                   std::string_view remote_path, const Deadline& deadline) {
  return read_answer(session, channel, remote_path, "the end of the file", deadline);
}

}  // namespace kr250
