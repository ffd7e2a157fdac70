// The operator's progress line: what it says, and when it is redrawn. Pure
// formatting; the caller passes the time and writes the line
// (platform/console.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr250 {

using MeterClock = std::chrono::steady_clock;

// How often a moving meter is redrawn at most.
inline constexpr std::chrono::milliseconds meter_redraw_interval{200};

// Whether the operator asked for the progress line: anything but "0" (or
// nothing at all) in KR250_PROGRESS.
[[nodiscard]] bool progress_wanted(const char* setting);

// "2:05" (minutes:seconds), "1:02:05" from an hour on; whole seconds, rounded down.
[[nodiscard]] std::string format_duration(std::chrono::duration<double> elapsed);

// "812 KiB", "24.0 MiB", "1.50 GiB".
[[nodiscard]] std::string format_bytes(double bytes);

// The upload's line: "Uploading  24.0 MiB of 64.0 MiB   37%   2.4 MiB/s   0:16 left".
// A rate of 0 leaves the time left open ("--:-- left").
[[nodiscard]] std::string format_transfer(std::uint64_t sent, std::uint64_t total, double bytes_per_second);

// What the device works on while the progress line waits for it.
enum class DeviceWork { unpacking, installing };

// The quiet line while a device command runs, naming it: "Unpacking  0:04",
// "Installing  0:12".
[[nodiscard]] std::string format_busy(DeviceWork work, std::chrono::duration<double> elapsed);

// The upload's meter: told the bytes sent as they go, returns the line to
// draw when one is due (the first report, then at most every
// meter_redraw_interval, and the last byte). The rate is smoothed over the
// redraws so that a short stall shows without the figure jumping.
class TransferMeter {
 public:
  TransferMeter(std::uint64_t total, MeterClock::time_point start) : total_(total), last_time_(start) {}

  [[nodiscard]] std::optional<std::string> update(std::uint64_t sent, MeterClock::time_point now);

  [[nodiscard]] double rate() const { return rate_; }

 private:
  std::uint64_t total_;
  std::uint64_t last_sent_ = 0;
  // Time of the last redraw (at first: the meter's start).
  MeterClock::time_point last_time_;
  double rate_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
};

}  // namespace kr250
