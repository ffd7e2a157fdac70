#include "ssh/link_watch.h"

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace kr250 {
namespace {

// libssh2 sends a keep-alive at most every 2 s (whole seconds of its own
// clock), so probes are never asked for sooner, and a device always has at
// least a second after one to answer it.
constexpr std::chrono::seconds least_probe_interval{2};
constexpr std::chrono::seconds least_silence_limit = least_probe_interval + std::chrono::seconds(1);

}  // namespace

LinkWatch::LinkWatch(ClockSource clock) : clock_(clock), heard_at_(clock()) {}

void LinkWatch::saw_receive(std::int64_t rc) {
  if (abandoned_) return;
  if (rc > 0) {
    heard_at_ = clock_();
    return;
  }
  if (socket_said_) return;
  socket_said_ = rc == 0 ? std::optional(LossCause::closed) : loss_cause(rc);
}

void LinkWatch::saw_send(std::int64_t rc) {
  if (rc > 0) bytes_sent_ += static_cast<std::uint64_t>(rc);
  if (abandoned_ || rc >= 0 || rc == -EAGAIN) return;
  send_failed_ = true;
  if (!socket_said_) socket_said_ = loss_cause(rc);
}

void LinkWatch::enter(RunPhase phase, std::chrono::seconds silence_limit) {
  phase_ = phase;
  silence_limit_ = std::max(silence_limit, least_silence_limit);
}

void LinkWatch::leave() { phase_.reset(); }

void LinkWatch::package_progress(std::uint64_t sent, std::uint64_t size) {
  if (socket_said_ || send_failed_) return;
  package_sent_ = sent;
  package_size_ = size;
}

std::optional<SteadyClock::time_point> LinkWatch::next_check() const {
  if (!phase_) return std::nullopt;
  const auto interval = probe_interval();
  const auto quiet_since = probed_at_ ? std::max(heard_at_, *probed_at_) : heard_at_;
  return std::min(quiet_since + interval, heard_at_ + silence_limit_);
}

bool LinkWatch::probe_due() const {
  const auto next = next_check();
  return next && clock_() >= *next && !lost();
}

void LinkWatch::probed() { probed_at_ = clock_(); }

bool LinkWatch::lost() const {
  if (socket_said_) return true;
  const bool asked = probed_at_ && *probed_at_ >= heard_at_;
  return phase_ && asked && clock_() - heard_at_ >= silence_limit_;
}

std::optional<ConnectionLost> LinkWatch::loss() const {
  if (!phase_ || !lost()) return std::nullopt;
  return record();
}

SteadyClock::duration LinkWatch::probe_interval() const {
  return std::max<SteadyClock::duration>(least_probe_interval, silence_limit_ / 3);
}

std::optional<ConnectionLost> LinkWatch::loss_when_time_is_up() const {
  // A live device answers a keep-alive within a fraction of the probe
  // interval, so one sent a moment before the time ran out is no silence yet.
  const bool unanswered =
      probed_at_ && *probed_at_ >= heard_at_ && clock_() - *probed_at_ >= probe_interval() / 4;
  if (!phase_ || !(lost() || unanswered)) return std::nullopt;
  return record();
}

ConnectionLost LinkWatch::record() const {
  const auto silent = std::chrono::duration_cast<std::chrono::seconds>(clock_() - heard_at_);
  return ConnectionLost{*phase_, socket_said_.value_or(LossCause::silent), silent.count(),
                        package_sent_, package_size_};
}

}  // namespace kr250
