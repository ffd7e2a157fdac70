// WindowBound: how much of the device's window a stream leaves unreturned,
// and when it stops holding back for a device that returns window only
// after more of it is used.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/deadline.h"

namespace kr250 {

// One stream's bound, told what libssh2 says of the channel's window and
// asked before every write. Time comes in as a parameter.
class WindowBound {
 public:
  // The bound for a stream on a connection whose least round trip is
  // `round_trip`; a LAN's where it is unknown.
  [[nodiscard]] static WindowBound for_round_trip(std::optional<std::chrono::microseconds> round_trip);

  // At most `base` unreturned at first. A hold that sees nothing returned
  // for `patience` doubles the limit; the device's next return then sets it
  // to the less of that and twice the return, never below `base`. Once the
  // device has returned at most half the limit during a hold, holds are more
  // patient.
  WindowBound(std::uint64_t base, SteadyClock::duration patience);

  // Told the channel's window (what the device still takes) each time it is
  // read; a window larger than the writes left it is window returned.
  void saw_window(std::uint64_t window);
  // Told the bytes of each write the device accepted.
  void sent(std::size_t bytes);

  // Whether a write of `bytes` waits for the device to return window first.
  [[nodiscard]] bool holds_back(std::size_t bytes, SteadyClock::time_point now);

  // The longest a wait may last from `now` before holds_back must be asked
  // again; none when no wait needs to wake for it.
  [[nodiscard]] std::optional<SteadyClock::duration> next_look(SteadyClock::time_point now) const;

  // What the device holds of ours: the largest window it granted less the
  // window left.
  [[nodiscard]] std::uint64_t unreturned() const;
  // The most that may stay unreturned now.
  [[nodiscard]] std::uint64_t limit() const { return limit_; }

 private:
  void returned(std::uint64_t bytes);

  std::uint64_t base_;
  SteadyClock::duration patience_;
  std::uint64_t limit_;
  std::uint64_t granted_ = 0;
  // The window as the writes since it was last read left it.
  std::optional<std::uint64_t> expected_;
  // Whether a hold raised the limit since the device last returned window.
  bool raised_ = false;
  // Whether the device has returned at most half the limit during a hold.
  bool trusted_ = false;
  std::optional<SteadyClock::time_point> held_since_;
};

}  // namespace kr250
