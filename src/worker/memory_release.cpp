#include "worker/memory_release.hpp"

#include <malloc.h>

namespace vorsa {

namespace {
// Blocks from this size on are mapped on their own. Setting it also stops
// glibc from raising it (and the trim threshold) as large blocks are freed.
constexpr int kMmapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 256 * 1024;
}  // namespace

void configure_worker_allocator() {
  // Failures leave glibc's defaults, which work, only with more memory.
  (void)mallopt(M_ARENA_MAX, 1);
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

bool QuietTrim::tick(uint64_t activity_mark) {
  if (activity_mark != last_mark_) {
    last_mark_ = activity_mark;
    busy_ = true;
    return false;
  }
  if (!busy_) return false;
  busy_ = false;
  (void)malloc_trim(0);  // whether it had anything to give back, nothing follows from it
  return true;
}

}  // namespace vorsa
