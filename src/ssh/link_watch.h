// LinkWatch: what the workstation knows of its connection to the device
// while a run uses it: when the device was last heard, the first sign from
// the socket that the connection is gone, and the phase of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/deadline.h"
#include "records/connection_lost.h"

namespace kr250 {

class LinkWatch {
 public:
  // Counts the device as heard from now on `clock`.
  explicit LinkWatch(ClockSource clock = &SteadyClock::now);
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // What a receive from the socket returned: a byte count (the device was
  // heard), 0 (the device closed the connection), or a negated error number.
  void saw_receive(std::int64_t rc);
  // What a send returned: a byte count, or a negated error number.
  void saw_send(std::int64_t rc);
  // How many bytes the socket has taken so far.
  [[nodiscard]] std::uint64_t bytes_sent() const { return bytes_sent_; }

  // From now on a failure is a lost connection in `phase` when the socket
  // said so (TCP gave up, a reset, the device's close), or when the device,
  // asked for an answer after a third of `silence_limit` of quiet (at least
  // 2 s), has not been heard for the whole limit (at least 3 s).
  void enter(RunPhase phase, std::chrono::seconds silence_limit);
  // The device is told to go away (the reboot): losing it is no failure.
  void leave();
  // The transfer's progress, for the record; none counts once the socket
  // failed.
  void package_progress(std::uint64_t sent, std::uint64_t size);

  // When a waiting session must next look at the watch: a probe falls due,
  // or the silence becomes a loss; none outside a phase.
  [[nodiscard]] std::optional<SteadyClock::time_point> next_check() const;
  [[nodiscard]] bool probe_due() const;
  // The transfer's data keeps the line busy: a probe must wait for a quiet
  // line there.
  [[nodiscard]] bool in_transfer() const { return phase_ == RunPhase::transfer; }
  // A probe (an SSH keep-alive that wants a reply) went to the socket.
  void probed();
  // The socket said the connection is gone, or the device, asked since it
  // was last heard, has not been heard for the silence limit: a wait is
  // pointless. A device that was never asked (its link busy with the
  // transfer's data) is not lost by silence.
  [[nodiscard]] bool lost() const;

  // A send failed for good (not just "full"): libssh2 must send nothing
  // more, and every step on the session fails.
  [[nodiscard]] bool send_failed() const { return send_failed_; }

  // The run gives the connection up (it shuts the socket down): what the
  // socket says from now on is the run's own doing, not the device's.
  void abandon() { abandoned_ = true; }
  [[nodiscard]] bool abandoned() const { return abandoned_; }

  // The record of the lost connection, inside a phase; none otherwise.
  [[nodiscard]] std::optional<ConnectionLost> loss() const;
  // The record for a step whose time ran out inside a phase: the loss, or a
  // device that left a probe unanswered for a quarter of the probe interval
  // (half a second at the least).
  [[nodiscard]] std::optional<ConnectionLost> loss_when_time_is_up() const;

 private:
  [[nodiscard]] ConnectionLost record() const;
  // How long the device may be quiet before it is asked for an answer.
  [[nodiscard]] SteadyClock::duration probe_interval() const;

  ClockSource clock_;
  SteadyClock::time_point heard_at_;
  std::optional<SteadyClock::time_point> probed_at_;
  std::optional<LossCause> socket_said_;
  std::optional<RunPhase> phase_;
  std::chrono::seconds silence_limit_{0};
  std::uint64_t package_sent_ = 0;
  std::uint64_t package_size_ = 0;
  std::uint64_t bytes_sent_ = 0;
  bool abandoned_ = false;
  bool send_failed_ = false;
};

}  // namespace kr250
