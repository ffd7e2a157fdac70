// Uploading one file with the SCP protocol, as the device's `scp -t` sink
// speaks it.
//
// libssh2 1.10's libssh2_scp_send64 is not used: when the sink ends before
// its acknowledgement (a device whose password has expired runs no command),
// it returns the channel with its internal state left half-way, and the next
// upload on the session is handed the same channel again, which is then
// freed twice. It also never sends the closing NUL byte nor reads the sink's
// final answer, and it loses the sink's reason for a refusal. The protocol
// is small, so it is spoken here, with every answer of the sink checked.
//
// The requests and the sink's answers are pipelined: what the sink reads
// next is sent without waiting for its answer to what it read before, and
// the answers are read later, in order. Each channel still carries the same
// bytes in the same order as when every answer is awaited, but several
// round trips over a slow link become one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "channel/channel.h"
#include "records/io_error.h"
#include "records/remote_outcome.h"
#include "records/ssh_error.h"
#include "records/failure.h"

namespace kr250 {

// One file on its way to the device: its channel, and how far the sink's
// answers have been read.
struct ScpUpload {
  ScpUpload(Channel opened, std::string_view path) : channel(std::move(opened)), remote_path(path) {}

  Channel channel;
  std::string remote_path;
  CommandRequest command;
  bool header_accepted = false;
};

// Starts `scp -t` for the upload's path on its channel (a session channel
// just opened) and sends the header of a file of `size` bytes with `mode`
// and no times, all by `deadline`; waits for nothing. The sink's answers
// are read by await_header_accepted.
[[nodiscard]] std::expected<void, ErrorRecord> begin_scp_upload(ScpUpload& upload,
                                                               int mode, std::uint64_t size,
                                                               const Deadline& deadline);

// Reads, unless already read, the device's acceptance of `scp -t`, the
// sink's ready byte and its answer to the header, each whole by `deadline`.
[[nodiscard]] std::expected<void, ErrorRecord> await_header_accepted(ScpUpload& upload, const Deadline& deadline);

// Writes a file's data, all of `data`, right behind its header, by the stall
// rule of write_stream from `stall_by`. The sink's answers to the
// header are not waited for: `scp -t` given a file's path writes nothing
// but that path, so the data, which a sink that refused the header reads as
// protocol lines, goes nowhere else. Whenever the device has said anything
// on the channel before the header was accepted, the writing pauses and the
// answers are read (await_header_accepted, by `stall_by` renewed), so a
// refusal ends the upload with the sink's own reason.
[[nodiscard]] std::expected<void, ErrorRecord> write_file_data(ScpUpload& upload,
                                                              std::span<const std::byte> data,
                                                              const Deadline& stall_by,
                                                              const WriteProgress& progress);

// After all data is written: sends the closing NUL byte. Its answer is read
// by read_stored_answer, which may come later, so that the answers of
// several uploads travel together.
[[nodiscard]] std::expected<void, ErrorRecord> send_closing_byte(const ScpUpload& upload,
                                                                const Deadline& deadline);

// Reads the sink's answers still unread, ending with its answer to the
// closing byte, 0 when the file is stored, all by `deadline`.
[[nodiscard]] std::expected<void, ErrorRecord> read_stored_answer(ScpUpload& upload, const Deadline& deadline);

}  // namespace kr250
