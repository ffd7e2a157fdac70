// A steady clock that only the unit tests move, for what takes a ClockSource.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "base/deadline.h"

namespace kr250::test {

inline SteadyClock::time_point fake_now{};
inline SteadyClock::time_point fake_clock() { return fake_now; }

// Starts every test at the same moment of the fake clock.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_now = SteadyClock::time_point{} + std::chrono::hours(1000); }
};

}  // namespace kr250::test
