// The processes that belong to a sandbox: every process but the test's own
// whose environment names the sandbox's state directory, as every worker
// and workload started in the sandbox inherits it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace vorsa::test {

// Live processes (zombies left out) with VORSA_STATE_DIR=`state_dir`.
std::vector<pid_t> sandbox_processes(const std::string& state_dir);

// Kills them (SIGKILL through a pidfd, so a recycled pid is never hit) and
// waits until none is left; repeats while new ones appear.
void end_sandbox_processes(const std::string& state_dir);

// Whether this process has any child left, through every thread's children
// file (an unreadable walk counts as having some).
bool has_children();

// Other processes started all the time, as on a machine that builds
// something meanwhile: each of `loops` processes forks a child that exits
// at once, reaps it, and goes on, so that at most two of each exist at a
// time. Returned once pids are being handed out; each loop ends by itself
// after two minutes should the test not end it first (by pid, when this
// goes).
class ForkLoad {
 public:
  explicit ForkLoad(int loops = 2);

 private:
  std::vector<Child> loops_;
};

}  // namespace vorsa::test
