#include "worker/memory_release.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorsa {
namespace {

// One trim after each busy stretch, on its first quiet tick; none while busy
// or while quiet goes on.
TEST(QuietTrim, TrimsOnceOnTheFirstQuietTickAfterActivity) {
  struct Tick {
    uint64_t mark;
    bool trims;
  };
  const std::vector<Tick> ticks = {
      {0, false},                           // quiet from the start: nothing to give back
      {0, false},  {5, false}, {9, false},  // busy
      {9, true},                            // quiet: trim
      {9, false},  {9, false},              // still quiet
      {10, false}, {10, true}, {10, false},
  };
  QuietTrim trim;
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(trim.tick(ticks[i].mark), ticks[i].trims) << "tick " << i;
}

}  // namespace
}  // namespace vorsa
