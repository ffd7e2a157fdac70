#include "channel/window_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/tcp_info.h"

namespace kr250 {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t packet = 32 * KiB;

// When a device sends a window adjustment for what its sink has consumed,
// given that, what it holds of ours (received and not returned) and its
// window.
using ReturnRule = bool (*)(std::uint64_t consumed, std::uint64_t held, std::uint64_t window);

// OpenSSH's sshd: once more than three packets are held and anything was consumed.
bool openssh(std::uint64_t consumed, std::uint64_t held, std::uint64_t window) {
  return consumed > 0 && (held > 3 * packet || held > window / 2);
}
// Dropbear: once what it has written to the command reaches a third of -W.
bool dropbear(std::uint64_t consumed, std::uint64_t, std::uint64_t window) { return consumed >= window / 3; }
// asyncssh: once the command has read more than half of the window.
bool asyncssh(std::uint64_t consumed, std::uint64_t, std::uint64_t window) { return consumed > window / 2; }

struct Device {
  std::uint64_t window;
  std::uint64_t first_window;  // what it grants at the start, the rest a millisecond later
  std::uint64_t held_before;   // what it holds of an earlier stream on the channel
  ReturnRule returns;
  std::uint64_t bytes_per_ms;  // how fast its sink consumes
  std::uint64_t sink_chunk;    // how much the sink takes at a time
};

struct Outcome {
  std::uint64_t sent = 0;
  std::chrono::milliseconds took{};
  std::uint64_t most_held = 0;
  std::chrono::milliseconds held_above_base{};  // time with more than 512 KiB and a packet held
};

// Streams `total` bytes, a packet at a time, to `device` as write_stream
// does, a millisecond at a time; window adjustments arrive at once.
Outcome stream(const Device& device, WindowBound bound, std::uint64_t total) {
  Outcome out;
  SteadyClock::time_point now{};
  std::uint64_t granted = device.first_window;
  std::uint64_t window = granted - device.held_before;
  std::uint64_t buffered = device.held_before;  // received, not yet taken by the sink
  std::uint64_t consumed = 0;  // taken by the sink, not yet returned
  std::uint64_t credit = 0;
  while (out.sent < total && out.took < 60s) {
    while (out.sent < total) {
      bound.saw_window(window);
      if (bound.holds_back(std::min(packet, total - out.sent), now)) break;
      const std::uint64_t bytes = std::min({packet, total - out.sent, window});
      if (bytes == 0) break;
      window -= bytes;
      buffered += bytes;
      out.sent += bytes;
      bound.sent(bytes);
    }
    const std::uint64_t held = granted - window;
    out.most_held = std::max(out.most_held, held);
    if (held > 512 * KiB + packet) out.held_above_base += 1ms;
    credit = std::min(credit + device.bytes_per_ms, device.sink_chunk + device.bytes_per_ms);
    const std::uint64_t take = std::min(buffered, credit / device.sink_chunk * device.sink_chunk);
    buffered -= take;
    credit -= take;
    consumed += take;
    if (granted < device.window) {
      window += device.window - granted;
      granted = device.window;
    }
    if (device.returns(consumed, held, device.window)) {
      window += consumed;
      consumed = 0;
    }
    now += 1ms;
    out.took += 1ms;
  }
  return out;
}

struct Row {
  const char* name;
  Device device;
  std::optional<std::chrono::microseconds> round_trip;
  std::uint64_t total;
  std::chrono::milliseconds most_took;
  std::uint64_t most_held;
  std::chrono::milliseconds most_held_above_base;
};

// A loopback round trip; its patience is the 20 ms floor.
constexpr std::optional<std::chrono::microseconds> loopback = 50us;

const Row rows[] = {
    // 6 MiB at 100 MB/s take 63 ms of the sink's time.
    {"openssh, fast sink: never more than the bound held", {2 * MiB, 2 * MiB, 0, openssh, 100'000, 64 * KiB}, loopback,
     6 * MiB, 70ms, 512 * KiB, 0ms},
    // OpenSSH grants a session channel's window once the command runs.
    {"openssh granting its window after the start", {2 * MiB, 0, 0, openssh, 100'000, 64 * KiB}, loopback,
     6 * MiB, 70ms, 512 * KiB, 0ms},
    // A sink that takes 64 KiB every 32 ms returns window further apart
    // than the first patience: a raise must give way to the bound again at
    // the next return, and the patience grow once the device has returned
    // window during a hold, or the device holds more most of the time.
    {"openssh, slow sink: the bound comes back", {2 * MiB, 2 * MiB, 0, openssh, 2'000, 64 * KiB}, loopback, 6 * MiB,
     3200ms, 1 * MiB, 400ms},
    // Each hold that waits in vain costs at most the 20 ms patience.
    {"dropbear -W 2 MiB", {2 * MiB, 2 * MiB, 0, dropbear, 100'000, 64 * KiB}, loopback, 6 * MiB, 85ms, 2 * MiB, 85ms},
    // The stream of a file resumes once the device has answered its header;
    // Dropbear's first return then comes while the second stream holds back,
    // and must not pass for the return of a device that returns early.
    {"dropbear -W 2 MiB, a stream resumed", {2 * MiB, 2 * MiB, 512 * KiB, dropbear, 100'000, 64 * KiB}, loopback,
     6 * MiB, 90ms, 2 * MiB, 90ms},
    {"dropbear -W 8 MiB", {8 * MiB, 8 * MiB, 0, dropbear, 100'000, 64 * KiB}, loopback, 12 * MiB, 170ms, 8 * MiB,
     170ms},
    {"asyncssh 2 MiB window", {2 * MiB, 2 * MiB, 0, asyncssh, 100'000, 64 * KiB}, loopback, 6 * MiB, 105ms, 2 * MiB,
     105ms},
    // Without a round trip the bound is a LAN's, and it gives way as on one.
    {"openssh, round trip unknown: never more than the bound held", {2 * MiB, 2 * MiB, 0, openssh, 100'000, 64 * KiB},
     std::nullopt, 6 * MiB, 70ms, 512 * KiB, 0ms},
    {"dropbear -W 2 MiB, round trip unknown", {2 * MiB, 2 * MiB, 0, dropbear, 100'000, 64 * KiB}, std::nullopt,
     6 * MiB, 85ms, 2 * MiB, 85ms},
};

TEST(WindowBound, EveryDeviceGetsTheWholeStreamAndOpenSshHoldsLittle) {
  for (const Row& row : rows) {
    const Outcome out = stream(row.device, WindowBound::for_round_trip(row.round_trip), row.total);
    EXPECT_EQ(out.sent, row.total) << row.name;
    EXPECT_LE(out.took, row.most_took) << row.name;
    EXPECT_LE(out.most_held, row.most_held) << row.name;
    EXPECT_LE(out.held_above_base, row.most_held_above_base) << row.name;
  }
}

TEST(WindowBound, AWaitWhileHeldBackWakesWhenThePatienceRunsOut) {
  const SteadyClock::time_point start{};
  WindowBound bound = WindowBound::for_round_trip(loopback);
  bound.saw_window(2 * MiB);
  bound.sent(512 * KiB);
  bound.saw_window(2 * MiB - 512 * KiB);
  ASSERT_TRUE(bound.holds_back(packet, start));
  EXPECT_EQ(bound.next_look(start + 5ms), 15ms);
  EXPECT_EQ(bound.next_look(start + 25ms), 0ms);
  // A 10 ms round trip: a bound of 1 MB, and four round trips of patience.
  WindowBound far = WindowBound::for_round_trip(10ms);
  far.saw_window(2 * MiB);
  far.sent(1'000'000);
  far.saw_window(2 * MiB - 1'000'000);
  ASSERT_TRUE(far.holds_back(packet, start));
  EXPECT_EQ(far.next_look(start), 40ms);
  // No round trip known: a LAN's bound, and the floor's patience.
  EXPECT_EQ(WindowBound::for_round_trip(std::nullopt).next_look(start), 20ms);
}

// What the round trips make of the upload's bound: 512 KiB on a LAN, the
// link's 100 MB/s product on a long one, a LAN's where none is known.
TEST(WindowBound, TcpsRoundTripSizesIt) {
  const struct {
    const char* name;
    TcpInfoFigures figures;
    std::uint64_t limit;
  } bounds[] = {
      {"LAN", {1'800, 350, 0, 2'097'152}, 512 * 1024},
      {"field link, 100 ms", {104'000, 100'400, 0, 2'097'152}, 10'040'000},
      {"unknown: a LAN's", {0, 0, 0, 65'535}, 512 * 1024},
  };
  for (const auto& row : bounds) {
    const auto bound = WindowBound::for_round_trip(least_round_trip(row.figures.min_rtt_us, row.figures.rtt_us));
    EXPECT_EQ(bound.limit(), row.limit) << row.name;
  }
}

}  // namespace
}  // namespace kr250
