// The `vorsa` program: `vorsa worker --id <UUID> [--rows R --cols C]`.
#include <unistd.h>

#include <cstdio>

#include "lib/process/roots.hpp"
#include "worker/memory_release.hpp"
#include "worker/worker_main.hpp"

int main(int argc, char** argv) {
  vorsa::configure_worker_allocator();
  int status = vorsa::worker_main(argc, argv, vorsa::program_process_roots());
  // Service threads may still run after a fatal accept error: end the
  // process without running static destructors under them.
  std::fflush(stdout);
  ::_exit(status);
}
