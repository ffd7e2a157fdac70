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
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "channel.h"
#include "io_error.h"
#include "remote_outcome.h"
#include "ssh_error.h"

namespace kr250 {

// A library error, a failed write of the protocol, or the sink's refusal.
using ScpFailure = std::variant<SshError, IoError, ScpSinkError>;

// Opens a session channel, starts `scp -t` for `remote_path` on it and
// announces a file of `size` bytes with `mode` and no times; returns the
// channel ready for the file's data once the sink has accepted the header.
// Opening and starting, the sink's first answer, and the header with its
// answer each have `response_timeout`, an answer whole (not per byte). On
// failure the session has been given up, so the channel's release on the
// way out does not wait.
[[nodiscard]] std::expected<Channel, ScpFailure> start_scp_upload(const DeviceSession& session,
                                                                  std::string_view remote_path,
                                                                  int mode, std::uint64_t size,
                                                                  std::chrono::seconds response_timeout);

// After all data is written: sends the closing NUL byte. Its answer is read
// by read_stored_answer, which may come later, so that the answers of
// several uploads travel together.
[[nodiscard]] std::expected<void, ScpFailure> send_closing_byte(const DeviceSession& session,
                                                                const Channel& channel,
                                                                const Deadline& deadline);

// Reads the sink's answer to the closing byte, 0 when the file is stored, by
// `deadline`.
[[nodiscard]] std::expected<void, ScpFailure> read_stored_answer(const DeviceSession& session,
                                                                 const Channel& channel,
                                                                 std::string_view remote_path,
                                                                 const Deadline& deadline);

}  // namespace kr250
