// Connecting a TCP socket to the device: the look-up of a name, and one
// bounded attempt per address it gives.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "base/deadline.h"
#include "platform/socket.h"
#include "records/failure.h"

namespace kr250 {

// Resolves `target` ("address:port", see settings/connect_target.h) and
// connects to the candidates in order: a host name's look-up by
// `connect_by`, and each attempt by `connect_by` renewed. The socket is
// blocking, not inherited by child processes, keeps TCP keep-alive on so that
// a device that vanishes is noticed within about two minutes, sends without
// Nagle's delay, and gives the connection up when sent data stays
// unacknowledged for `unacknowledged_timeout` (Linux; see
// platform/socket_windows.cc for Windows). Fails with the error of the last
// attempt, or "could not resolve to any addresses" when there was no
// candidate, as step::Connecting with what it tried (whether it looked a
// name up, and the addresses the look-up gave).
[[nodiscard]] std::expected<Socket, ErrorRecord> connect_to(std::string_view target, const Deadline& connect_by,
                                                               std::chrono::milliseconds unacknowledged_timeout);

}  // namespace kr250
