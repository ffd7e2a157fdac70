/*
 * Drives one file upload through a remote `scp -t` by sending ahead and reading the answers
 * afterwards. The steps run in order on one ScpUpload: command and header, data, closing byte,
 * final answer. The sink's answers carry no label, so each is known only by its place in the
 * sequence, and header_accepted records whether those up to the header's have been taken. Both the
 * data writer and the final read go through await_header_accepted, so whichever needs those
 * answers first reads them.
 */
#include "channel/scp_upload.h"

#include <cstdio>
#include <string>

#include "channel/scp_answer.h"
#include "ssh/session_wait.h"

namespace kr250 {
namespace {

// Reads the sink's answer (see scp_answer.h) byte by byte from what libssh2
// has received, so nothing past the answer is taken; the whole answer by
// `deadline`.
std::expected<void, ErrorRecord> read_answer(const Channel& channel,
                                            std::string_view remote_path, std::string_view waiting_for,
                                            const Deadline& deadline) {
  // A status of -1 marks a missing answer; other statuses come from the answer itself.
  const auto refused = [&](std::int32_t status, std::string message) {
    return std::unexpected(ErrorRecord(ScpSinkError{std::string(remote_path), status, std::move(message)}));
  };
  const DeviceSession& session = channel.session();
  ScpAnswer answer;
  auto read = drive(session, deadline, [&]() -> Turned {
    std::byte byte{};
    const auto got = session.calls().read(channel.get(), 0, reinterpret_cast<char*>(&byte), 1);
    if (got == LIBSSH2_ERROR_EAGAIN) return Turn::would_block;
    if (got < 0) return std::unexpected(ErrorRecord(session.calls().error(static_cast<int>(got))));
    // Zero bytes without an error is taken as the end of the sink's output, so waiting longer
    // would bring nothing.
    if (got == 0) return refused(-1, "the device's scp ended without answering " + std::string(waiting_for));
    (void)answer.feed(std::span(&byte, 1));
    return answer.state() == ScpAnswer::State::need_more ? Turn::again : Turn::done;
  });
  if (!read) return read;
  if (answer.state() == ScpAnswer::State::accepted) return {};
  // Only statuses 1 and 2 pass on the sink's message unchanged. Any other byte is reported with
  // the step it answered: 'X' gives status 88.
  if (answer.status() != 1 && answer.status() != 2) {
    return refused(answer.status(), "unexpected answer to " + std::string(waiting_for) + ": " + answer.message());
  }
  return refused(answer.status(), answer.message());
}

std::expected<void, ErrorRecord> write_text(const Channel& channel,
                                           std::string_view text, const Deadline& deadline) {
  auto written = channel.write_whole(std::as_bytes(std::span(text.data(), text.size())), deadline);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::string file_header(std::string_view remote_path, int mode, std::uint64_t size) {
  const auto slash = remote_path.rfind('/');
  // The header carries only the last path component: "/tmp/pk.txt" with mode 0644 and size 5 gives
  // "C0644 5 pk.txt\n".
  const std::string_view base = slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  char mode_text[16];
  // The mask keeps the mode to four octal digits at most, so the text always fits the buffer.
  std::snprintf(mode_text, sizeof mode_text, "C0%o ", static_cast<unsigned>(mode & 07777));
  return mode_text + std::to_string(size) + " " + std::string(base) + "\n";
}

}  // namespace

std::expected<void, ErrorRecord> begin_scp_upload(ScpUpload& upload, int mode,
                                                 std::uint64_t size, const Deadline& deadline) {
  const std::string_view path = upload.remote_path;
  // A single quote would end the quoting in the command, and a newline would end the header line
  // early.
  if (path.find('\'') != std::string_view::npos || path.find('\n') != std::string_view::npos) {
    return std::unexpected(ErrorRecord(SshError{LIBSSH2_ERROR_INVAL, "remote path cannot be quoted for scp"}));
  }
  // Quoted as libssh2 quotes it, so the device sees the same command line.
  const std::string command = "scp -t '" + upload.remote_path + "'";
  auto sent = upload.channel.send_command(command, deadline);
  if (!sent) return std::unexpected(std::move(sent.error()));
  upload.command = *sent;
  // The sink reads the header only after it has said it is ready, so it may
  // follow the command at once.
  return write_text(upload.channel, file_header(upload.remote_path, mode, size), deadline);
}

std::expected<void, ErrorRecord> await_header_accepted(ScpUpload& upload,
                                                      const Deadline& deadline) {
  if (upload.header_accepted) return {};
  if (auto started = upload.channel.confirm_command(upload.command, deadline); !started) {
    return std::unexpected(std::move(started.error()));
  }
  if (auto ready = read_answer(upload.channel, upload.remote_path, "the start of the upload", deadline);
      !ready) {
    return ready;
  }
  if (auto accepted = read_answer(upload.channel, upload.remote_path, "the file header", deadline);
      !accepted) {
    return accepted;
  }
  // Set only after both answers are in; reading them a second time would consume the answer to the
  // closing byte.
  upload.header_accepted = true;
  return {};
}

std::expected<void, ErrorRecord> write_file_data(ScpUpload& upload,
                                                std::span<const std::byte> data,
                                                const Deadline& stall_by, const WriteProgress& progress) {
  // Once the header is accepted this is always false, so later input no longer interrupts the
  // data.
  const PauseCheck answered = [&] {
    return !upload.header_accepted &&
           (upload.channel.has_unread_input() ||
            (upload.channel.poll_command(upload.command) && upload.command.refusal() != nullptr));
  };
  std::size_t done = 0;
  while (true) {
    // write_stream counts from the start of the span it was given, so the bytes of earlier rounds
    // are added.
    const WriteProgress progress_of_whole = [&](std::uint64_t sent) {
      if (progress) progress(done + sent);
    };
    auto written = upload.channel.write_stream(data.subspan(done), done == 0 ? stall_by : stall_by.renewed(),
                                progress_of_whole, answered);
    if (!written) return std::unexpected(std::move(written.error()));
    done += *written;
    // Checked before the answers are awaited, so data that went out whole, or was empty, leaves
    // them to read_stored_answer.
    if (done == data.size()) return {};
    if (auto accepted = await_header_accepted(upload, stall_by.renewed()); !accepted) {
      return accepted;
    }
  }
}

std::expected<void, ErrorRecord> send_closing_byte(const ScpUpload& upload,
                                                  const Deadline& deadline) {
  // The explicit length matters: built from the literal alone, the view would stop at the NUL and
  // be empty.
  return write_text(upload.channel, std::string_view("\0", 1), deadline);
}

std::expected<void, ErrorRecord> read_stored_answer(ScpUpload& upload,
                                                   const Deadline& deadline) {
  // Without this, the sink's ready byte could pass for its answer to the file.
  if (auto accepted = await_header_accepted(upload, deadline); !accepted) return accepted;
  return read_answer(upload.channel, upload.remote_path, "the end of the file", deadline);
}

}  // namespace kr250
