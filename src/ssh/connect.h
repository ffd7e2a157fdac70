// Connecting a TCP socket to the device: the look-up of a name, and one
// bounded attempt per address it gives.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "platform/socket.h"
#include "records/io_error.h"

namespace kr250 {

// A connect that failed, with what it tried.
struct ConnectFailure {
  IoError error;  // of the last attempt, or of the look-up
  bool looked_up = false;  // the target named a host, which the resolver was asked for
  std::vector<std::string> addresses = {};  // what the look-up gave, in the order tried
};

// Resolves `target` ("address:port", see settings/connect_target.h) and
// connects to the candidates in order: a host name's look-up by
// `connect_by`, and each attempt by `connect_by` renewed. The socket is
// blocking, not inherited by child processes, keeps TCP keep-alive on so that
// a device that vanishes is noticed within about two minutes, sends without
// Nagle's delay, and gives the connection up when sent data stays
// unacknowledged for `unacknowledged_timeout` (Linux; see
// platform/socket_windows.cc for Windows). Fails with the error of the last
// attempt, or "could not resolve to any addresses" when there was no
// candidate.
[[nodiscard]] std::expected<Socket, ConnectFailure> connect_to(std::string_view target, const Deadline& connect_by,
                                                               std::chrono::milliseconds unacknowledged_timeout);

}  // namespace kr250
