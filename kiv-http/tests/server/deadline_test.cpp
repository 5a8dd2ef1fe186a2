/*
 * Checks when a Deadline calls back for slow reads and stalled writes, with a ManualClock in place
 * of real waiting. The fixture starts the deadline on an io_context, moves the clock and polls, so
 * a callback that has come due raises the counter before the next expectation reads it. A test
 * must call start() before touching the deadline, and tests with several rows stop and settle it
 * before starting the next.
 */
#include "kiv/http/deadline.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace kiv::http {
namespace {

using namespace std::chrono_literals;

// A deadline on a manual clock, counting how often it fires.
class DeadlineTest : public ::testing::Test {
 protected:
  void start(Deadline::Limits limits) {
    deadline_.emplace(context_.get_executor(), limits, &clock_);
    deadline_->start([](void* self) { ++static_cast<DeadlineTest*>(self)->fired_; }, this, {});
  }
  // Every test must have called start(), since stop() goes through the optional. Settling
  // afterwards runs handlers that are ready while the fixture still exists.
  void TearDown() override {
    deadline_->stop();
    settle();
  }
  void settle() {
    // A poll that runs out of work leaves the context stopped, and without the restart later polls
    // would run nothing.
    context_.restart();
    context_.poll();
  }
  void advance(std::chrono::milliseconds by) {
    clock_.advance(by);
    settle();
  }

  asio::io_context context_{1};
  ManualClock clock_;
  // Declared after the context and the clock, so it is destroyed before them.
  std::optional<Deadline> deadline_;
  int fired_ = 0;
};

TEST_F(DeadlineTest, ReadDeadlineFiresOnceAtItsTime) {
  start({});
  deadline_->arm_read(10s);
  advance(9s);
  EXPECT_EQ(fired_, 0);
  advance(1s);
  EXPECT_EQ(fired_, 1);
  EXPECT_TRUE(deadline_->read_expired());
  advance(1h);
  EXPECT_EQ(fired_, 1);
  // Re-armed, then disarmed: it does not fire.
  deadline_->arm_read(10s);
  EXPECT_FALSE(deadline_->read_expired());
  deadline_->disarm_read();
  advance(1h);
  EXPECT_EQ(fired_, 1);
}

TEST_F(DeadlineTest, AnEarlierDeadlineWakesAWatchSetForALaterOne) {
  start({});
  deadline_->arm_read(60s);
  advance(1s);
  // Due at 1s + 2s = 3s, long before the 60s the first arming asked for.
  deadline_->arm_read(2s);  // the lingering close's shorter limit
  advance(2s);
  EXPECT_EQ(fired_, 1);
}

TEST_F(DeadlineTest, ACapBringsTheReadDeadlineForwardButNeverBack) {
  struct Case {
    const char* name;
    std::chrono::milliseconds armed;     // 0: no limit
    std::chrono::milliseconds cap;       // from a second after the arming
    std::chrono::milliseconds fires_at;  // from the arming
  };
  const Case cases[] = {
      {"cap before the armed deadline", 60s, 2s, 3s},
      {"cap after the armed deadline", 2s, 60s, 2s},
      {"no armed limit", 0s, 2s, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({});
    // The rows share one fixture, so the count left by the row before must be cleared.
    fired_ = 0;
    deadline_->arm_read(c.armed);
    advance(1s);  // the timer waits for the armed deadline (or its period) by now
    deadline_->cap_read(deadline_->now() + c.cap);
    // One second has already passed: for a firing at 3s this moves 1999ms, to just before the
    // limit.
    advance(c.fires_at - 1s - 1ms);
    EXPECT_EQ(fired_, 0);
    advance(1ms);
    EXPECT_EQ(fired_, 1);
    EXPECT_TRUE(deadline_->read_expired());
    deadline_->stop();
    settle();
  }
}

TEST_F(DeadlineTest, StallIsMeasuredFromTheFirstBlockedWriteUntilProgress) {
  start({10s, 5s});
  deadline_->write_blocked();
  advance(6s);
  // Were the stall restarted here, it would end at 16s instead of 10s.
  deadline_->write_blocked();  // still blocked: the stall clock keeps running
  advance(4s);
  EXPECT_EQ(fired_, 1);
  EXPECT_TRUE(deadline_->write_expired());

  deadline_->write_blocked();
  advance(9s);
  deadline_->write_progressed();  // progress: a later block starts afresh
  deadline_->write_blocked();
  // 18s since the first block, but only 9s since the progress, so the 10s limit is not reached.
  advance(9s);
  EXPECT_EQ(fired_, 1);
  deadline_->write_progressed();
  advance(1h);
  EXPECT_EQ(fired_, 1);
}

TEST_F(DeadlineTest, DrainLimitsBlockedWrites) {
  struct Case {
    const char* name;
    Deadline::Limits limits;
    bool blocked_before_drain;
    std::chrono::milliseconds fires_after;  // from the drain; 0: never
  };
  const Case cases[] = {
      {"no send limit, blocked before", {0s, 5s}, true, 5s},
      {"no send limit, blocked after", {0s, 5s}, false, 5s},
      {"send limit shorter than the drain's", {3s, 5s}, false, 3s},
      {"send limit longer than the drain's", {60s, 5s}, true, 5s},
      {"no limits at all", {0s, 0s}, true, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.limits);
    fired_ = 0;
    if (c.blocked_before_drain) deadline_->write_blocked();
    advance(1s);
    deadline_->drain();
    if (!c.blocked_before_drain) deadline_->write_blocked();
    if (c.fires_after == 0s) {
      advance(24h);
      EXPECT_EQ(fired_, 0);
    } else {
      // Counted from the drain at 1s: in the 60s row the write blocked at 0s is cut off at 6s.
      advance(c.fires_after - 1ms);
      EXPECT_EQ(fired_, 0);
      advance(1ms);
      EXPECT_EQ(fired_, 1);
    }
    deadline_->stop();
    settle();
  }
}

}  // namespace
}  // namespace kiv::http
