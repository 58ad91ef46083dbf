#include "worker/key_thread_scheduling.hpp"

#include "lib/sys/proc.hpp"
#include "lib/sys/thread.hpp"

namespace vorsa {

bool batch_suits_load(uint32_t runnable, uint32_t cpus) { return runnable <= cpus; }

void KeyThreadScheduling::refresh() {
  const auto now = std::chrono::steady_clock::now();
  if (sampled_ && now - *sampled_ < kLoadRecheck) return;
  sampled_ = now;
  const Result<uint32_t> runnable = runnable_tasks();
  const bool batch = runnable && batch_suits_load(*runnable, usable_cpus());
  // A kernel that refuses leaves the thread as it was: keys only take longer.
  if (batch != batch_ && set_batch_scheduling(batch)) batch_ = batch;
}

}  // namespace vorsa
