#include "run/progress_meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace kr250 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr std::uint64_t MiB = 1 << 20;

TEST(ProgressMeter, FormatsTheUploadLine) {
  struct Case {
    const char* name;
    std::uint64_t sent, total;
    double rate;
    const char* line;
  };
  const Case cases[] = {
      {"start, no rate yet", 0, 64 * MiB, 0, "Uploading  0 KiB of 64.0 MiB    0%  0 KiB/s  --:-- left"},
      {"a third", 24 * MiB, 64 * MiB, 2.5 * MiB, "Uploading  24.0 MiB of 64.0 MiB   37%  2.5 MiB/s  0:16 left"},
      {"small package", 300 * 1024, 600 * 1024, 100 * 1024, "Uploading  300 KiB of 600 KiB   50%  100 KiB/s  0:03 left"},
      {"over an hour left", MiB, 2048 * MiB, 0.5 * MiB, "Uploading  1.0 MiB of 2.00 GiB    0%  512 KiB/s  1:08:14 left"},
      {"done", 64 * MiB, 64 * MiB, 2 * MiB, "Uploading  64.0 MiB of 64.0 MiB  100%  2.0 MiB/s  0:00 left"},
      {"empty file", 0, 0, 0, "Uploading  0 KiB of 0 KiB  100%  0 KiB/s  0:00 left"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_transfer(c.sent, c.total, c.rate), c.line) << c.name;
}

TEST(ProgressMeter, FormatsDurations) {
  struct Case {
    const char* name;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {"zero", 0, "0:00"},          {"rounded down", 59.9, "0:59"}, {"a minute", 60, "1:00"},
      {"just under an hour", 3599, "59:59"}, {"hours", 3723, "1:02:03"}, {"negative", -3, "0:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(std::chrono::duration<double>(c.seconds)), c.text) << c.name;
}

TEST(ProgressMeter, BusyLineShowsTheElapsedTime) {
  EXPECT_EQ(format_busy(DeviceWork::unpacking, seconds(4)), "Unpacking  0:04");
  EXPECT_EQ(format_busy(DeviceWork::installing, seconds(75)), "Installing  1:15");
}

TEST(ProgressMeter, IsOnUnlessTheSettingIsZero) {
  struct Case {
    const char* name;
    const char* setting;
    bool wanted;
  };
  const Case cases[] = {{"unset", nullptr, true}, {"zero", "0", false}, {"one", "1", true},
                        {"empty", "", true},      {"zero with text", "00", true}};
  for (const Case& c : cases) EXPECT_EQ(progress_wanted(c.setting), c.wanted) << c.name;
}

// A fake clock: every report names its own time.
TEST(ProgressMeter, RedrawsAtMostEveryIntervalAndAlwaysAtTheEnd) {
  const MeterClock::time_point t0{};
  TransferMeter meter(10 * MiB, t0);
  struct Step {
    const char* name;
    milliseconds at;
    std::uint64_t sent;
    bool drawn;
  };
  const Step steps[] = {
      {"first report", milliseconds(0), 0, true},
      {"too soon", milliseconds(100), MiB, false},
      {"interval passed", milliseconds(200), 2 * MiB, true},
      {"too soon again", milliseconds(350), 3 * MiB, false},
      {"last byte, however soon", milliseconds(360), 10 * MiB, true},
      {"after the end", milliseconds(900), 10 * MiB, false},
  };
  for (const Step& s : steps) EXPECT_EQ(meter.update(s.sent, t0 + s.at).has_value(), s.drawn) << s.name;
}

TEST(ProgressMeter, RateFollowsTheStreamSmoothly) {
  const MeterClock::time_point t0{};
  TransferMeter meter(100 * MiB, t0);
  // 1 MiB/s for two seconds, then a stall of a second.
  std::vector<double> rates;
  std::uint64_t sent = 0;
  for (int step = 1; step <= 10; ++step) {
    sent += MiB / 5;
    (void)meter.update(sent, t0 + milliseconds(200 * step));
  }
  EXPECT_NEAR(meter.rate(), static_cast<double>(MiB), 1) << "steady stream";
  const auto line = meter.update(sent, t0 + milliseconds(3000));
  ASSERT_TRUE(line.has_value());
  EXPECT_NEAR(meter.rate(), 0.7 * MiB, 1) << "a stall lowers the rate without zeroing it";
  EXPECT_NE(line->find("717 KiB/s"), std::string::npos) << *line;
  // The last bytes, accepted a moment later, leave the rate as it was.
  (void)meter.update(100 * MiB, t0 + milliseconds(3010));
  EXPECT_NEAR(meter.rate(), 0.7 * MiB, 1) << "a burst at the end does not count as the rate";
}

}  // namespace
}  // namespace kr250
