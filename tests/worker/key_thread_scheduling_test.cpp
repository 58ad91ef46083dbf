#include "worker/key_thread_scheduling.hpp"

#include <gtest/gtest.h>

namespace vorsa {
namespace {

// Batch while, the sampling thread aside, some CPU stands idle.
TEST(KeyThreadScheduling, BatchOnlyWhileSomeCpuIsIdle) {
  struct Case {
    uint32_t runnable, cpus;
    bool batch;
  } cases[] = {{1, 1, true}, {2, 1, false}, {1, 8, true}, {8, 8, true}, {9, 8, false}, {40, 8, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(batch_suits_load(c.runnable, c.cpus), c.batch) << c.runnable << " on " << c.cpus;
  }
}

}  // namespace
}  // namespace vorsa
