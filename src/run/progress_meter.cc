#include "run/progress_meter.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace kr250 {
namespace {

// Weight of the newest interval in the smoothed rate.
constexpr double rate_weight = 0.3;

template <typename... Args>
std::string printed(const char* format, Args... args) {
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return std::string(buffer, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

}  // namespace

bool progress_wanted(const char* setting) { return setting == nullptr || std::string_view(setting) != "0"; }

std::string format_duration(std::chrono::duration<double> elapsed) {
  const auto total = elapsed.count() > 0 ? static_cast<long long>(elapsed.count()) : 0LL;
  const long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  if (hours > 0) return printed("%lld:%02lld:%02lld", hours, minutes, seconds);
  return printed("%lld:%02lld", minutes, seconds);
}

std::string format_bytes(double bytes) {
  constexpr double kib = 1024, mib = kib * 1024, gib = mib * 1024;
  if (bytes >= gib) return printed("%.2f GiB", bytes / gib);
  if (bytes >= mib) return printed("%.1f MiB", bytes / mib);
  return printed("%.0f KiB", bytes / kib);
}

std::string format_transfer(std::uint64_t sent, std::uint64_t total, double bytes_per_second) {
  const int percent = total == 0 ? 100 : static_cast<int>(static_cast<double>(sent) * 100 / static_cast<double>(total));
  std::string left = "--:--";
  if (sent >= total) {
    left = format_duration(std::chrono::seconds(0));
  } else if (bytes_per_second > 0) {
    left = format_duration(std::chrono::duration<double>(static_cast<double>(total - sent) / bytes_per_second));
  }
  return "Uploading  " + format_bytes(static_cast<double>(sent)) + " of " + format_bytes(static_cast<double>(total)) +
         printed("  %3d%%  ", percent) + format_bytes(bytes_per_second) + "/s  " + left + " left";
}

std::string format_busy(DeviceWork work, std::chrono::duration<double> elapsed) {
  std::string line = work == DeviceWork::unpacking ? "Unpacking  " : "Installing  ";
  return line.append(format_duration(elapsed));
}

std::optional<std::string> TransferMeter::update(std::uint64_t sent, MeterClock::time_point now) {
  const bool last = sent >= total_;
  if (finished_) return std::nullopt;
  const std::chrono::duration<double> since = now - last_time_;
  if (drawn_ && !last && since < meter_redraw_interval) return std::nullopt;
  // The last byte is drawn however soon it comes; so short an interval
  // would say more about the socket's buffer than about the link.
  if (since >= meter_redraw_interval && sent >= last_sent_) {
    const double current = static_cast<double>(sent - last_sent_) / since.count();
    rate_ = rate_ == 0 ? current : rate_ * (1 - rate_weight) + current * rate_weight;
  }
  last_sent_ = sent;
  last_time_ = now;
  drawn_ = true;
  finished_ = last;
  return format_transfer(sent, total_, rate_);
}

}  // namespace kr250
