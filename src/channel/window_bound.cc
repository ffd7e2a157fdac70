#include "channel/window_bound.h"

#include <algorithm>
#include <limits>

namespace kr250 {
namespace {

using namespace std::chrono_literals;

// At most this much of the device's window stays unreturned during a stream,
// because OpenSSH's sshd copies its whole buffer towards the command as each
// packet is appended, so every byte the device holds costs its CPU; on longer
// round trips the bound grows so that the stream can still reach this rate.
constexpr std::uint64_t device_buffer_bytes = 512 * 1024;
constexpr double unbounded_bytes_per_second = 100e6;

// A hold waits this many round trips for returned window, and never less
// than the floor, since a loopback round trip is microseconds and a busy
// device's sink is not.
constexpr int patient_round_trips = 4;
constexpr SteadyClock::duration least_patience = 20ms;
// How much longer a hold waits once the device has returned at most half the
// limit during a hold: it returns window without more data, and a hold it
// leaves longer is a busy device, not a late one.
constexpr int trusting = 16;

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t doubled(std::uint64_t bytes) { return bytes > unbounded / 2 ? unbounded : 2 * bytes; }

}  // namespace

WindowBound WindowBound::for_round_trip(std::optional<std::chrono::microseconds> round_trip) {
  // Without a round trip (a Windows or wine that answers no SIO_TCP_INFO)
  // the stream starts at the LAN's bound, and holds that wait in vain raise
  // it, so a long link still fills.
  if (!round_trip) return {device_buffer_bytes, least_patience};
  const double in_flight = unbounded_bytes_per_second * std::chrono::duration<double>(*round_trip).count();
  const SteadyClock::duration patience = patient_round_trips * *round_trip;
  return {std::max(device_buffer_bytes, static_cast<std::uint64_t>(in_flight)), std::max(least_patience, patience)};
}

WindowBound::WindowBound(std::uint64_t base, SteadyClock::duration patience)
    : base_(base), patience_(patience), limit_(base) {}

void WindowBound::saw_window(std::uint64_t window) {
  // Growth beyond what the device holds of ours is window newly granted
  // (OpenSSH grants a session channel's window only once its command runs).
  const std::uint64_t growth = expected_ && window > *expected_ ? window - *expected_ : 0;
  if (const std::uint64_t back = std::min(growth, unreturned()); back > 0) returned(back);
  expected_ = window;
  granted_ = std::max(granted_, window);
}

void WindowBound::sent(std::size_t bytes) {
  if (expected_) *expected_ -= std::min<std::uint64_t>(*expected_, bytes);
}

std::uint64_t WindowBound::unreturned() const { return expected_ ? granted_ - *expected_ : 0; }

void WindowBound::returned(std::uint64_t bytes) {
  // The raised limit was enough for the device to return window; twice the
  // return is too, since a device that returns window only once it holds
  // some amount returns at least that much at a time.
  if (raised_) limit_ = std::min(limit_, std::max(base_, doubled(bytes)));
  raised_ = false;
  // A return during a hold that the limit holds twice over shows a device
  // that returns window without more data.
  if (held_since_ && !trusted_ && doubled(bytes) <= limit_) {
    trusted_ = true;
    patience_ *= trusting;
  }
  held_since_.reset();
}

bool WindowBound::holds_back(std::size_t bytes, SteadyClock::time_point now) {
  while (unreturned() + bytes > limit_) {
    if (!held_since_) {
      held_since_ = now;
      return true;
    }
    if (now - *held_since_ < patience_) return true;
    // Dropbear returns window once a third of it is used, asyncssh once
    // half is: a hold that sees nothing returned doubles the bound instead
    // of waiting for what the device sends only after more data.
    limit_ = doubled(limit_);
    raised_ = true;
    held_since_.reset();
  }
  held_since_.reset();
  return false;
}

std::optional<SteadyClock::duration> WindowBound::next_look(SteadyClock::time_point now) const {
  if (base_ == unbounded) return std::nullopt;
  if (!held_since_) return patience_;
  return std::max(SteadyClock::duration::zero(), *held_since_ + patience_ - now);
}

}  // namespace kr250
