// The one loop that waits for the device: every step on a DeviceSession is
// turned by `drive` until it is done, fails or runs out of time.
#pragma once

#include <libssh2.h>

#include <expected>
#include <optional>

#include "base/deadline.h"
#include "records/failure.h"
#include "records/ssh_error.h"
#include "ssh/device_session.h"

namespace kr250 {

// What one turn of a non-blocking step came to.
enum class Turn {
  done,         // the step is complete
  would_block,  // nothing more until the socket is ready (in libssh2's direction)
  again,        // it moved on: turn again at once
};

// A non-blocking step's turn: what it came to, or why it failed.
using Turned = std::expected<Turn, ErrorRecord>;

// Waits until the session's socket is ready in the direction libssh2 last
// blocked on (reading when it named none), or fails with the timed-out error
// once `deadline` has passed. Inside a phase it asks a quiet device for an
// answer as the link watch says, and fails with the loss as soon as the
// watch counts the connection lost.
[[nodiscard]] std::expected<void, ErrorRecord> wait_for_device(const DeviceSession& session,
                                                               const Deadline& deadline);

// The error of a step on a session whose socket failed to send.
[[nodiscard]] IoError send_failure();

// The record of a step that failed with `error`: the lost connection when
// the session's link watch knows one, since `error` is then only its
// consequence; with `time_is_up`, also a device that left the watch's probe
// unanswered.
[[nodiscard]] ErrorRecord blame(const DeviceSession& session, ErrorRecord error, bool time_is_up = false);

// Turns `turn` (a non-blocking step returning Turned) until it is done or
// fails, by `deadline`, or by `part` (no later) when given: a turn that would
// block waits for the socket, one that moved on is turned again at once, and
// libssh2 reads nothing once the time is up, so that no single turn outlasts
// it. Fails with the turn's error, the timed-out error once the time is up,
// or the lost connection in their place whenever the link watch knows it.
template <class TurnFn>
[[nodiscard]] std::expected<void, ErrorRecord> drive(const DeviceSession& session, const Deadline& deadline,
                                                     TurnFn&& turn, const std::optional<Deadline>& part = std::nullopt) {
  const Deadline& until = part ? *part : deadline;
  const auto bound = session.bound_reading(until);
  while (true) {
    if (session.link().send_failed()) return std::unexpected(blame(session, send_failure()));
    Turned turned = turn();
    if (!turned) return std::unexpected(blame(session, std::move(turned.error())));
    if (*turned == Turn::done) return {};
    if (*turned == Turn::again && !until.passed()) continue;
    if (auto waited = wait_for_device(session, until); !waited) {
      return std::unexpected(blame(session, std::move(waited.error()), deadline.passed()));
    }
  }
}

// Drives `call` (a libssh2 call on the session returning a libssh2 code)
// until it no longer would block: success for a non-negative result, else
// its error.
template <class Call>
[[nodiscard]] std::expected<void, ErrorRecord> drive_call(const DeviceSession& session, const Deadline& deadline,
                                                          Call&& call) {
  return drive(session, deadline, [&]() -> Turned {
    const int rc = call();
    if (rc >= 0) return Turn::done;
    if (rc == LIBSSH2_ERROR_EAGAIN) return Turn::would_block;
    return std::unexpected(session.calls().error(rc));
  });
}

}  // namespace kr250
