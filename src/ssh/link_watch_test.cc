/*
 * Feeds a LinkWatch by hand with what socket calls returned, and checks when it counts the
 * connection as lost and what it blames. Results follow the negative-errno convention: a positive
 * count is data, 0 on a receive is the end of the stream. Time stands still unless a test moves
 * fake_now, so limits are checked to the millisecond without sleeping. Each watch needs enter()
 * before a loss can show. The last test needs no clock and checks the text of a loss record.
 */
#include "ssh/link_watch.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/fake_clock_test.h"

namespace kr250 {
namespace {

using namespace std::chrono_literals;

using test::fake_clock;
using test::fake_now;

using LinkWatchTest = test::FakeClockTest;

TEST_F(LinkWatchTest, TheFirstSignFromTheSocketNamesTheCause) {
  struct Case {
    const char* name;
    std::int64_t receive;  // what a receive returned (1 for none)
    std::int64_t send;     // what a send returned (1 for none)
    // Empty where the two results together must give no loss.
    std::optional<LossCause> cause;
  };
  const Case cases[] = {
      {"reset on receive", -ECONNRESET, 1, LossCause::reset},
      {"aborted on send", 1, -ECONNABORTED, LossCause::reset},
      {"closed by the device", 0, 1, LossCause::closed},
      {"broken pipe", 1, -EPIPE, LossCause::closed},
      {"tcp gave up", -ETIMEDOUT, 1, LossCause::silent},
      {"no route", 1, -EHOSTUNREACH, LossCause::silent},
      {"nothing yet", -EAGAIN, -EAGAIN, std::nullopt},
      {"data", 100, 100, std::nullopt},
      {"first sign wins", 0, -ECONNRESET, LossCause::closed},
  };
  for (const Case& c : cases) {
    LinkWatch watch(fake_clock);
    // No time passes after this, so a silent cause here comes from the error code and not from the
    // limit.
    watch.enter(RunPhase::install, 5s);
    // The receive is reported before the send, which the last row relies on: 0 comes first, so the
    // later reset does not change the cause from closed.
    watch.saw_receive(c.receive);
    watch.saw_send(c.send);
    const auto loss = watch.loss();
    // Stops the test on a mismatch, so the dereference of c.cause below never meets an empty one.
    ASSERT_EQ(loss.has_value(), c.cause.has_value()) << c.name;
    if (loss) {
      EXPECT_EQ(loss->cause, *c.cause) << c.name;
    }
  }
}

TEST_F(LinkWatchTest, ALossCountsOnlyInsideAPhase) {
  LinkWatch watch(fake_clock);
  watch.saw_receive(-ECONNRESET);
  EXPECT_FALSE(watch.loss()) << "before the phase";
  EXPECT_FALSE(watch.loss_when_time_is_up()) << "before the phase, time up";
  // No new sign is fed in after this: the reset seen before the phase was kept, and entering the
  // phase makes it count.
  watch.enter(RunPhase::unpack, 5s);
  ASSERT_TRUE(watch.loss()) << "in the unpack";
  EXPECT_EQ(watch.loss()->phase, RunPhase::unpack);
  watch.leave();
  EXPECT_FALSE(watch.loss()) << "in the reboot";
}

TEST_F(LinkWatchTest, AFailedSendStopsTheSessionAndTheTransfersCount) {
  LinkWatch watch(fake_clock);
  watch.enter(RunPhase::transfer, 5s);
  watch.package_progress(100, 1000);
  watch.saw_send(-EAGAIN);
  EXPECT_FALSE(watch.send_failed()) << "a full socket";
  watch.saw_send(-EIO);
  EXPECT_TRUE(watch.send_failed()) << "any other error";
  EXPECT_FALSE(watch.loss()) << "an error that says nothing of the device";
  watch.saw_send(-ETIMEDOUT);
  // With a send already failed, this larger figure must be ignored: the loss below still reports
  // the 100 bytes recorded before the failure.
  watch.package_progress(132868, 1000);  // what libssh2 counts as sent afterwards
  ASSERT_TRUE(watch.loss());
  EXPECT_EQ(watch.loss()->package_sent, 100u);
}

TEST_F(LinkWatchTest, WhatTheSocketSaysAfterTheRunGaveItUpIsNoLoss) {
  LinkWatch watch(fake_clock);
  watch.enter(RunPhase::transfer, 5s);
  // From here on the end of the stream and the broken pipe, which would otherwise each count as
  // closed, must leave no loss.
  watch.abandon();
  watch.saw_receive(0);  // the end of the stream the run's own shutdown makes
  watch.saw_send(-EPIPE);
  EXPECT_FALSE(watch.loss());
}

TEST_F(LinkWatchTest, ADeviceAskedAndSilentIsLostOneLimitAfterItWasLastHeard) {
  LinkWatch watch(fake_clock);
  watch.enter(RunPhase::install, 6s);
  fake_now += 4s;
  watch.saw_receive(10);
  fake_now += 2s;
  // Last heard at 4 s and now at 6 s: 2 s of quiet is a third of the 6 s limit, so a probe is due.
  ASSERT_TRUE(watch.probe_due());
  watch.probed();
  fake_now += 3999ms;
  EXPECT_FALSE(watch.lost()) << "heard 5.999 s ago";
  // The clock reaches 10 s, 6 s after the device was heard at 4 s but only 4 s after the probe:
  // the limit runs from the last receive.
  fake_now += 1ms;
  ASSERT_TRUE(watch.lost()) << "heard 6 s ago";
  const auto loss = watch.loss();
  EXPECT_EQ(loss->cause, LossCause::silent);
  EXPECT_EQ(loss->silent_s, 6);
}

TEST_F(LinkWatchTest, AStepWhoseTimeRanOutWithItsProbeUnansweredFindsTheLoss) {
  LinkWatch watch(fake_clock);
  watch.enter(RunPhase::transfer, 6s);
  // A third of the 6 s limit, so a probe would be due, but until one is sent silence proves
  // nothing.
  fake_now += 2s;
  EXPECT_FALSE(watch.loss_when_time_is_up()) << "never asked";
  watch.probed();
  fake_now += 10ms;
  EXPECT_FALSE(watch.loss_when_time_is_up()) << "asked 10 ms ago: the answer may be on its way";
  // The probe is now 500 ms old, a quarter of the 2 s interval. The plain loss() still waits for
  // the full 6 s; only the question asked at a step's time-out accepts the shorter wait.
  fake_now += 490ms;
  EXPECT_FALSE(watch.loss()) << "asked 0.5 s ago";
  ASSERT_TRUE(watch.loss_when_time_is_up()) << "asked a quarter of the probe interval ago and not heard since";
  // The silence is 2.5 s, counted from the start of the phase and cut to whole seconds.
  EXPECT_EQ(watch.loss_when_time_is_up()->silent_s, 2);
  watch.saw_receive(10);
  EXPECT_FALSE(watch.loss_when_time_is_up()) << "answered";
}

TEST_F(LinkWatchTest, ADeviceNeverAskedIsNotLostBySilence) {
  // The transfer's data fills the line, so no probe went out: a sink that
  // does not answer is not a lost link until TCP says so.
  LinkWatch watch(fake_clock);
  watch.enter(RunPhase::transfer, 5s);
  watch.package_progress(10, 20);
  fake_now += 60s;
  EXPECT_FALSE(watch.lost());
  watch.saw_send(-ETIMEDOUT);
  ASSERT_TRUE(watch.loss());
  EXPECT_EQ(watch.loss()->cause, LossCause::silent);
  EXPECT_EQ(watch.loss()->package_sent, 10u);
  // Nothing was ever received, so the silence counts from entering the phase; neither progress nor
  // the failed send shortens it.
  EXPECT_EQ(watch.loss()->silent_s, 60);
}

TEST_F(LinkWatchTest, AQuietDeviceIsProbedEveryThirdOfTheLimit) {
  LinkWatch watch(fake_clock);
  EXPECT_EQ(watch.next_check(), std::nullopt) << "no phase: no probes";
  watch.enter(RunPhase::install, 9s);
  const auto start = fake_now;
  EXPECT_EQ(watch.next_check(), start + 3s);
  fake_now = start + 3s;
  EXPECT_TRUE(watch.probe_due());
  watch.probed();
  EXPECT_FALSE(watch.probe_due()) << "just probed";
  EXPECT_EQ(watch.next_check(), start + 6s);
  watch.saw_receive(1);  // the answer
  // The answer came at the same instant as the probe, so the next check stays 3 s on.
  EXPECT_EQ(watch.next_check(), start + 6s) << "quiet from the answer on";
  fake_now = start + 15s;
  watch.probed();
  // Last heard at 3 s, so the 9 s limit ends at 12 s, before another probe at 18 s. The clock
  // already stands at 15 s: the time returned may lie in the past.
  EXPECT_EQ(watch.next_check(), start + 12s) << "the loss comes before the next probe";
  EXPECT_TRUE(watch.lost());
  EXPECT_FALSE(watch.probe_due()) << "no probes once lost";
}

TEST_F(LinkWatchTest, ShortLimitsProbeEveryTwoSecondsAndWaitThreeForTheAnswer) {
  // libssh2 sends no keep-alive sooner than 2 s after the last.
  LinkWatch watch(fake_clock);
  watch.enter(RunPhase::unpack, 1s);
  const auto start = fake_now;
  // A third of 1 s would be far too soon, so the interval is held at 2 s.
  EXPECT_EQ(watch.next_check(), start + 2s);
  fake_now = start + 2s;
  ASSERT_TRUE(watch.probe_due());
  watch.probed();
  // The quiet has already outlasted the 1 s limit, yet the loss must wait until 3 s, or the probe
  // could never be answered in time.
  EXPECT_FALSE(watch.lost()) << "the device has a second to answer";
  fake_now = start + 3s;
  EXPECT_TRUE(watch.lost());
}

TEST(ConnectionLost, RecordSaysPhaseCauseAndSilence) {
  struct Case {
    const char* name;
    // Filled in the order phase, cause, silent_s, package_sent, package_size; the two command rows
    // expect a record without the package figures.
    ConnectionLost lost;
    std::string record;
  };
  const Case cases[] = {
      {"transfer, silent", {RunPhase::transfer, LossCause::silent, 5, 1024, 4096},
       R"r(ConnectionLost { phase: "transfer", cause: "stopped answering", silent_s: 5, package_sent: 1024, package_size: 4096 })r"},
      {"unpack, reset", {RunPhase::unpack, LossCause::reset, 0, 0, 0},
       R"r(ConnectionLost { phase: "unpack command", cause: "reset", silent_s: 0 })r"},
      {"install, closed", {RunPhase::install, LossCause::closed, 1, 0, 0},
       R"r(ConnectionLost { phase: "install command", cause: "closed", silent_s: 1 })r"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.lost), c.record) << c.name;
}

}  // namespace
}  // namespace kr250
