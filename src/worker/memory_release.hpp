// How the worker keeps its resident memory near what it uses.
//
// A session lives for days and its load comes in bursts: a flood of output,
// many clients attaching for a large replay. glibc keeps what such a burst
// freed: a pool of per-thread arenas that each keep their free memory, and
// a threshold for mapping large blocks of their own that rises with every
// large block freed, so that later large blocks come from the arenas and
// stay there. The worker therefore allocates from one arena, maps every
// large block on its own (freed, it goes back at once), and trims the arena
// once a busy stretch is over.
#pragma once

#include <cstdint>

namespace vorsa {

// The allocator settings above; called first thing in the worker process.
void configure_worker_allocator();

// Gives freed memory back once activity stops: tick() is called at a steady
// pace with a mark that moves with activity (output, connections served);
// after ticks that saw it move, the first tick that does not trims.
class QuietTrim {
 public:
  // True when it trimmed.
  bool tick(uint64_t activity_mark);

 private:
  uint64_t last_mark_ = 0;
  bool busy_ = false;
};

}  // namespace vorsa
