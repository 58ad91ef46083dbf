// The `vorsa` program: `vorsa worker --id <UUID> [--rows R --cols C]`.
#include "worker/worker_main.hpp"

int main(int argc, char** argv) { return vorsa::worker_main(argc, argv); }
