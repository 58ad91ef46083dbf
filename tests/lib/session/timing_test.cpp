/*
 * Pins the inclusive 30000 ms limit on the kill grace, with zero allowed.
 */
#include "lib/session/timing.hpp"

#include <gtest/gtest.h>

namespace vorsa {
namespace {

TEST(KillGrace, BoundedAtThirtySeconds) {
  EXPECT_EQ(kill_grace_duration(30000)->count(), 30000);
  EXPECT_EQ(kill_grace_duration(0)->count(), 0);
  EXPECT_EQ(kill_grace_duration(30001).error().to_string(), "kill grace exceeds maximum of 30000 ms");
  // A count of seconds since the epoch would fall far below this.
  EXPECT_GT(now_ms(), 1600000000000u);
}

}  // namespace
}  // namespace vorsa
