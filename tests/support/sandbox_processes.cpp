/*
 * Finds and ends processes by the state directory named in their /proc environment, and keeps a
 * machine busy with new processes for tests that want such a load. end_sandbox_processes()
 * alternates between a scan by sandbox_processes() and kills, until a scan comes back empty or the
 * wait times out.
 */
#include "support/sandbox_processes.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"

namespace vorsa::test {

ForkLoad::ForkLoad(int loops) {
  const uint32_t before = last_pid().value_or(0);
  for (int i = 0; i < loops; ++i) loops_.push_back(Child::spawn({VORSA_TEST_HELPER, "fork-load", "120"}));
  // Some hundreds of pids handed out since: the loops run.
  constexpr uint32_t kStarted = 200;
  EXPECT_TRUE(wait_until([&] {
    // With `before` at 5000 this holds from 5200 on. A pid counter that has wrapped to a value
    // below `before` counts as well.
    const uint32_t now = last_pid().value_or(0);
    return now - before >= kStarted || now < before;
  }));
}

bool has_children() {
  auto kids = walk_descendants(static_cast<uint32_t>(::getpid()), DescendantWalk{});
  return !kids || !kids->empty();
}

std::vector<pid_t> sandbox_processes(const std::string& state_dir) {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return out;
  while (struct dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    auto env = read_process_environ(pid);
    if (!env) continue;
    bool found = false;
    env->each([&](std::string_view name, std::string_view value) {
      // `found` is overwritten for each variable visited, so the walk has to stop at a match,
      // which the returned true asks for.
      found = name == "VORSA_STATE_DIR" && value == state_dir;
      return found;
    });
    if (!found) continue;
    auto st = read_process_stat(pid);
    if (st && *st && !proc_state_dead((*st)->state)) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

void end_sandbox_processes(const std::string& state_dir) {
  wait_until([&] {
    auto pids = sandbox_processes(state_dir);
    for (pid_t pid : pids) {
      if (auto pinned = PinnedProcess::pin(pid); pinned && *pinned) (void)(*pinned)->signal(SIGKILL);
    }
    // This judges the list from before the kills, so a round that found something is followed by
    // another scan.
    return pids.empty();
  });
}

}  // namespace vorsa::test
