#include "ssh/session_wait.h"

#include <algorithm>
#include <chrono>

namespace kr250 {
namespace {

// Sends an SSH keep-alive that the device must answer.
void probe(const DeviceSession& session) {
  // libssh2 sends one only when 2 s of its whole-second clock have passed
  // since the last; the watch asks no sooner, and only on a quiet line,
  // where the socket takes it whole.
  constexpr int interval_s = 2;
  int next = 0;
  const std::uint64_t sent_before = session.link().bytes_sent();
  const int rc = session.calls().keepalive_send(interval_s, &next);
  // Only a keep-alive that reached the socket asks the device anything:
  // libssh2 sends none too soon after the last, nor during a key
  // re-exchange, and says so only through `next` and its send.
  if (rc == 0 && next == interval_s && session.link().bytes_sent() > sent_before) session.link().probed();
}

}  // namespace

std::expected<void, ErrorRecord> wait_for_device(const DeviceSession& session, const Deadline& deadline) {
  LinkWatch& watch = session.link();
  while (true) {
    const int directions = session.calls().block_directions();
    const bool sending = (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    // A keep-alive that the socket takes only in part would stay pending in
    // libssh2 and hold back every other packet, so one goes out only on a
    // quiet line: never while a send waits, and in the transfer only once
    // the device has acknowledged everything (until then TCP's bound on
    // unacknowledged data watches the link).
    const bool quiet_line = !sending && (!watch.in_transfer() || session.calls().nothing_in_flight());
    if (quiet_line && watch.probe_due()) probe(session);
    const auto check = sending ? std::nullopt : watch.next_check();
    // A probe that is due but cannot go yet is looked at again shortly.
    const auto pause = check ? std::max<SteadyClock::duration>(*check - deadline.now(), std::chrono::milliseconds(200))
                             : SteadyClock::duration::zero();
    const Deadline until = check ? deadline.at_most(pause) : deadline;
    auto waited = session.calls().wait_socket(
        (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || directions == 0, sending, until);
    if (waited) return {};
    if (!check || deadline.passed() || waited.error().kind() != ErrorKind::timed_out) {
      return std::unexpected(std::move(waited.error()));
    }
    if (auto loss = watch.loss()) return std::unexpected(std::move(*loss));
  }
}

ErrorRecord blame(const DeviceSession& session, ErrorRecord error, bool time_is_up) {
  const auto loss = time_is_up ? session.link().loss_when_time_is_up() : session.link().loss();
  // The step that failed stays: only what is told of it changes.
  if (loss) error.record = *loss;
  return error;
}

IoError send_failure() {
  return fixed_io_error(ErrorKind::connection_aborted, "the connection failed while sending to the device");
}

}  // namespace kr250
