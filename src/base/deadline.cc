/*
 * Turns a budget into a fixed end time and repeats short waits until one gives an answer or that
 * time comes. What is left is worked out from a fresh clock reading at each call.
 */
#include "base/deadline.h"

#include <algorithm>

namespace kr250 {

Deadline Deadline::after(SteadyClock::duration budget, ClockSource clock) {
  return Deadline(clock() + budget, budget, clock);
}

SteadyClock::duration Deadline::left() const {
  const auto left = at_ - clock_();
  return left > SteadyClock::duration::zero() ? left : SteadyClock::duration::zero();
}

std::chrono::milliseconds Deadline::left_ms() const {
  return std::chrono::ceil<std::chrono::milliseconds>(left());
}

Deadline Deadline::at_most(SteadyClock::duration budget) const {
  // The original budget is kept, so renewed() on the result starts the full budget again, not the
  // shorter one.
  return Deadline(std::min(at_, clock_() + budget), budget_, clock_);
}

WaitOutcome wait_until(const Deadline& deadline, const WaitOnce& wait_once,
                       std::chrono::milliseconds longest_wait) {
  while (true) {
    const auto left = deadline.left_ms();
    if (left.count() <= 0) return WaitOutcome::timed_out;
    const WaitOutcome outcome = wait_once(std::min(left, longest_wait));
    if (outcome != WaitOutcome::timed_out) return outcome;
  }
}

}  // namespace kr250
