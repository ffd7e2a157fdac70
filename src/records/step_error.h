// What a step on the device fails with, by the layer that made it.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "records/connection_lost.h"
#include "records/io_error.h"
#include "records/ssh_error.h"

namespace kr250 {

// A step on a channel's data: the stream's error, or the lost connection.
using StreamError = std::variant<IoError, ConnectionLost>;

// A step on the session: libssh2's error, the wait's (the timed-out error, or
// the socket's own failure), or the lost connection.
using SessionError = std::variant<SshError, IoError, ConnectionLost>;

// `from` as the variant `To`, which holds each of its alternatives.
template <class To, class From>
[[nodiscard]] To widen(From&& from) {
  return std::visit([](auto&& e) { return To(std::forward<decltype(e)>(e)); }, std::forward<From>(from));
}

// Whether a step's wait ran out of time with the device still there.
[[nodiscard]] bool is_timed_out(const StreamError& error);

// libssh2's code of the error; 0 for the wait's or the lost connection.
[[nodiscard]] int ssh_code_of(const SessionError& error);

// The error's text, for a record that quotes it.
[[nodiscard]] std::string message_of(const SessionError& error);

}  // namespace kr250
