#include "platform/tcp_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace kr250 {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t unmeasured = 0xFFFF'FFFF;

// TCP_INFO_v0 as Windows reports it on connections the upload meets: the
// round trip the window bound is sized by, and whether a keep-alive may go.
struct Row {
  const char* name;
  TcpInfoFigures figures;
  std::optional<std::chrono::microseconds> round_trip;
  bool acknowledged;
};

const Row rows[] = {
    {"LAN device, all acknowledged", {1'800, 350, 0, 2'097'152}, 350us, true},
    {"LAN device, a window's worth in flight", {9'500, 350, 524'288, 1'572'864}, 350us, false},
    {"field link, 100 ms", {104'000, 100'400, 65'160, 2'031'992}, 100'400us, false},
    {"device's window closed, nothing in flight", {2'000, 400, 0, 0}, 400us, false},
    {"one packet left unacknowledged", {2'000, 400, 1'448, 2'096'000}, 400us, false},
    {"least round trip not measured yet (0)", {1'200, 0, 0, 65'535}, 1'200us, true},
    {"least round trip not measured yet (all bits)", {1'200, unmeasured, 0, 65'535}, 1'200us, true},
    {"no round trip measured at all", {0, unmeasured, 0, 65'535}, std::nullopt, true},
    {"nothing measured, all bits", {unmeasured, unmeasured, 0, 65'535}, std::nullopt, true},
    // Linux's tcp_info before kernel 4.10 tells no least round trip.
    {"Linux without a least round trip", {730, 0, 0, 65'535}, 730us, true},
};

TEST(TcpInfo, DecisionsFromRecordedFigures) {
  for (const auto& row : rows) {
    const auto& f = row.figures;
    EXPECT_EQ(least_round_trip(f.min_rtt_us, f.rtt_us), row.round_trip) << row.name;
    EXPECT_EQ(all_acknowledged(f), row.acknowledged) << row.name;
  }
}

}  // namespace
}  // namespace kr250
