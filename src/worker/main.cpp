// The `vorsa` program: `vorsa worker --id <UUID> [--rows R --cols C]`.
#include <unistd.h>

#include <cstdio>

#include "lib/process/roots.hpp"
#include "lib/sys/fd.hpp"
#include "worker/memory_release.hpp"
#include "worker/worker_main.hpp"

int main(int argc, char** argv) {
  // Before anything is opened: a lock, socket or history file that became
  // descriptor 1 or 2 would receive the worker's diagnostics.
  if (auto st = vorsa::ensure_standard_descriptors(); !st) {
    std::fputs((st.error().report() + "\n").c_str(), stderr);
    ::_exit(1);
  }
  vorsa::configure_worker_allocator();
  int status = vorsa::worker_main(argc, argv, vorsa::program_process_roots());
  // Service threads may still run after a fatal accept error: end the
  // process without running static destructors under them.
  std::fflush(stdout);
  ::_exit(status);
}
