/*
 * Checks the deadline arithmetic and the wait loop on a fake clock, so that waits of hours or days
 * take no real time. The fixture's wait moves the clock itself and records each length it was
 * given, which lets a test check both the outcome and how the time was divided. The tests outside
 * the fixture set and move the clock directly.
 */
#include "base/deadline.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/fake_clock_test.h"

namespace kr250 {
namespace {

using namespace std::chrono_literals;

using test::fake_clock;
using test::fake_now;

// The fake clock moves only when a test's wait says time passed.
class WaitUntil : public test::FakeClockTest {
 protected:
  // A wait that lets the time it was given pass on the fake clock, and sees
  // the socket ready from `ready_at` on.
  WaitOnce waiting_until(SteadyClock::time_point ready_at) {
    // The function holds a pointer to the fixture, so it is only usable within the test that made
    // it.
    return [this, ready_at](std::chrono::milliseconds ms) {
      waits.push_back(ms);
      if (fake_now + ms >= ready_at) {
        // The clock stops at the moment of readiness, not at the end of the wait; max keeps it
        // from running backwards when that moment has already passed.
        fake_now = std::max(fake_now, ready_at);
        return WaitOutcome::ready;
      }
      fake_now += ms;
      return WaitOutcome::timed_out;
    };
  }

  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(WaitUntil, QuietWaitAboveOneDayEndsWhenTheDeviceAnswersNotAtADayCap) {
  // An install time-out of seven days; the device answers after 25 hours.
  const Deadline deadline = Deadline::after(7 * 24h, fake_clock);
  const auto start = fake_now;
  // The first wait is cut from 168h to 24h and times out; the second, again 24h, would reach 48h
  // and so sees the socket ready at 25h.
  const auto outcome = wait_until(deadline, waiting_until(start + 25h), 24h);
  EXPECT_EQ(outcome, WaitOutcome::ready);
  EXPECT_EQ(fake_now - start, 25h);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 24h);  // the platform's longest single wait, not the end
}

TEST_F(WaitUntil, SilenceEndsExactlyAtTheDeadlineAboveOneDay) {
  const Deadline deadline = Deadline::after(50h, fake_clock);
  const auto start = fake_now;
  const auto outcome = wait_until(deadline, waiting_until(start + 100h), 24h);
  EXPECT_EQ(outcome, WaitOutcome::timed_out);
  EXPECT_EQ(fake_now - start, 50h);
  // After two full waits 50h - 48h leaves 2h, so the last wait is shortened to end at the
  // deadline.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{24h, 24h, 2h}));
}

TEST_F(WaitUntil, NothingLeftIsATimeOutWithoutWaitingEvenForAReadySocket) {
  const Deadline deadline = Deadline::after(0s, fake_clock);
  // This wait would report ready at once if it were called, so a time-out shows that the loop
  // checks the deadline first.
  const auto outcome = wait_until(deadline, waiting_until(fake_now), 24h);
  EXPECT_EQ(outcome, WaitOutcome::timed_out);
  EXPECT_TRUE(waits.empty());
}

TEST_F(WaitUntil, AFailedWaitIsReportedAtOnce) {
  const Deadline deadline = Deadline::after(10s, fake_clock);
  const auto outcome = wait_until(deadline, [](std::chrono::milliseconds) { return WaitOutcome::failed; }, 24h);
  EXPECT_EQ(outcome, WaitOutcome::failed);
}

TEST(DeadlineLeft, RoundsUpToWholeMillisecondsAndNeverGoesNegative) {
  fake_now = SteadyClock::time_point{} + 1h;
  const Deadline deadline = Deadline::after(1500us, fake_clock);
  EXPECT_EQ(deadline.left_ms(), 2ms);
  fake_now += 1499us;
  // One microsecond is left; rounding down would give 0 ms and end a wait too early.
  EXPECT_EQ(deadline.left_ms(), 1ms);
  EXPECT_FALSE(deadline.passed());
  fake_now += 2s;
  EXPECT_EQ(deadline.left_ms(), 0ms);
  EXPECT_TRUE(deadline.passed());
}

TEST(DeadlineAtMost, TakesTheEarlierOfTheTwo) {
  fake_now = SteadyClock::time_point{} + 1h;
  const Deadline deadline = Deadline::after(10s, fake_clock);
  EXPECT_EQ(deadline.at_most(1s).left(), 1s);
  EXPECT_EQ(deadline.at_most(1h).left(), 10s);
}

TEST(DeadlineRenewed, StartsTheSameBudgetOverFromNow) {
  fake_now = SteadyClock::time_point{} + 1h;
  const Deadline deadline = Deadline::after(10s, fake_clock);
  fake_now += 4s;
  EXPECT_EQ(deadline.left(), 6s) << "the deadline itself";
  EXPECT_EQ(deadline.renewed().left(), 10s) << "renewed";
}

}  // namespace
}  // namespace kr250
