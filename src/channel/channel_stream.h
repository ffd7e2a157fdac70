// A channel's data: writing a buffer whole, writing a file's contents by the
// stall rule, and reading a command's output to its end, each by the
// deadline it is handed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "base/deadline.h"
#include "channel/channel.h"
#include "records/failure.h"
#include "ssh/device_session.h"

namespace kr250 {

// Told the bytes of the buffer sent so far after each write the device
// accepted.
using WriteProgress = std::function<void(std::uint64_t sent)>;

// Writes every byte of `data` on stream 0, handing libssh2 the whole unsent
// remainder each time, all of it by `deadline` (the protocol's own lines).
[[nodiscard]] std::expected<void, ErrorRecord> write_whole(const DeviceSession& session, const Channel& channel,
                                                           std::span<const std::byte> data,
                                                           const Deadline& deadline);

// Asked before every write of a stream, and whenever a write finds no room,
// whether to pause it; asked while libssh2's reading is bounded by the
// write's deadline.
using PauseCheck = std::function<bool()>;

// Writes `data` (a file's contents) on stream 0, bounded by the stall rule:
// the device must accept the first whole packet's worth (32 KiB, or the
// rest when less is left) by `stall_by`, and each next one within the same
// budget again (Deadline::renewed); a device that opens no window, or opens
// it a trickle at a time, fails with a timed-out error. `progress`
// (may be empty) is told the bytes of `data` sent after each accepted write.
// Once `pause` (may be empty) says so, returns before the next write with
// the count written so far; else that count is all of `data`.
[[nodiscard]] std::expected<std::size_t, ErrorRecord> write_stream(const DeviceSession& session,
                                                                   const Channel& channel,
                                                                   std::span<const std::byte> data,
                                                                   const Deadline& stall_by,
                                                                   const WriteProgress& progress = {},
                                                                   const PauseCheck& pause = {});

// Whether the device has sent anything on the channel that is not read yet
// (standard output, standard error, or its end).
[[nodiscard]] bool has_unread_input(const Channel& channel);

using OutputSink = std::function<void(std::span<const std::byte>)>;

// Called about once a second while a command's output is waited for.
using WaitTick = std::function<void()>;

// Reads standard output into `out` and standard error into `err` until the
// device's end-of-file, with no unread data left on either stream; extended
// data of any other type is read and discarded, so the end is always seen.
// Reading everything keeps the receive window open, so a command that
// writes a lot never stalls on its output. Fails with the timed-out error
// once `deadline` has passed, output or not, or with the read's error.
// `tick` (may be empty) is called about once a second until the end, the
// first time a second after the start.
[[nodiscard]] std::expected<void, ErrorRecord> drain_output(const DeviceSession& session,
                                                            const Channel& channel, const OutputSink& out,
                                                            const OutputSink& err, const Deadline& deadline,
                                                            const WaitTick& tick = {});

}  // namespace kr250
