// Deadline: the moment a step's time is up, and what is left of it. Every
// helper that can block is handed one and checks it on every turn of its
// loop; nothing that waits has a bound of its own.
#pragma once

#include <chrono>
#include <functional>

namespace kr250 {

using SteadyClock = std::chrono::steady_clock;

// Where a deadline reads the time: the steady clock, or a test's fake clock.
using ClockSource = SteadyClock::time_point (*)();

class Deadline {
 public:
  // `budget` from now on `clock`.
  [[nodiscard]] static Deadline after(SteadyClock::duration budget,
                                      ClockSource clock = &SteadyClock::now);

  [[nodiscard]] SteadyClock::time_point at() const { return at_; }
  [[nodiscard]] SteadyClock::time_point now() const { return clock_(); }
  // What is left; zero once the deadline has passed, never negative.
  [[nodiscard]] SteadyClock::duration left() const;
  [[nodiscard]] bool passed() const { return left() == SteadyClock::duration::zero(); }
  // What is left in whole milliseconds, rounded up so that a wait of that
  // length never ends before the deadline.
  [[nodiscard]] std::chrono::milliseconds left_ms() const;
  // The earlier of this deadline and `budget` from now.
  [[nodiscard]] Deadline at_most(SteadyClock::duration budget) const;
  // The budget this deadline was made with, again from now: for a step whose
  // time starts over each time the device moves on (the stall rule).
  [[nodiscard]] Deadline renewed() const { return after(budget_, clock_); }

 private:
  Deadline(SteadyClock::time_point at, SteadyClock::duration budget, ClockSource clock)
      : at_(at), budget_(budget), clock_(clock) {}

  SteadyClock::time_point at_;
  SteadyClock::duration budget_;
  ClockSource clock_;
};

enum class WaitOutcome { ready, timed_out, failed };

// One wait of at most the given milliseconds: ready, timed_out when that
// time passed with nothing, or failed.
using WaitOnce = std::function<WaitOutcome(std::chrono::milliseconds)>;

// Waits with `wait_once` until it reports ready or failed, or `deadline` has
// passed (then timed_out, without another wait once nothing is left). Each
// single wait is at most `longest_wait` (what the platform's wait accepts);
// one that ends early, or is cut to that length, is not the end: the
// deadline alone decides when the time is up.
[[nodiscard]] WaitOutcome wait_until(const Deadline& deadline, const WaitOnce& wait_once,
                                     std::chrono::milliseconds longest_wait);

}  // namespace kr250
