/*
 * Checks how a deadline reports expiry, sleeps between polls and handles times beyond the clock's
 * range. Elapsed time is only checked from below, so a late wake-up does not fail these checks.
 */
#include "lib/sys/deadline.hpp"

#include <gtest/gtest.h>

namespace vorsa {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

TEST(Deadline, CheckNamesTheStage) {
  EXPECT_TRUE(Deadline::after(10s).check("waiting"));
  // A zero timeout has already expired when checked, so no sleep is needed.
  auto e = Deadline::after(0ms).check("waiting for x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "timed out waiting for x");
  EXPECT_EQ(e.error().kind(), ErrorKind::timed_out);
}

TEST(Deadline, SleepPollSleepsOneStepOrFailsAtTheDeadline) {
  auto start = Clock::now();
  EXPECT_TRUE(Deadline::after(10s).sleep_poll("polling", 10ms));
  EXPECT_GE(Clock::now() - start, 10ms);

  // With less time left than one step, it sleeps the rest and then fails.
  start = Clock::now();
  auto e = Deadline::after(3ms).sleep_poll("polling", 10ms);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "timed out polling");
  EXPECT_GE(Clock::now() - start, 3ms);
}

TEST(Deadline, OverflowIsDetected) {
  EXPECT_FALSE(Deadline::checked_after(Clock::duration::max()));
  EXPECT_TRUE(Deadline::checked_after(2s));
  // Now plus the largest duration does not fit the clock: checked_after() yields a false result,
  // while after() saturates at the maximum.
  EXPECT_EQ(Deadline::after(Clock::duration::max()).instant(), Clock::time_point::max());
  EXPECT_FALSE(checked_add(Clock::time_point::max(), 1ns));
}

}  // namespace
}  // namespace vorsa
