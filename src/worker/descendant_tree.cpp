#include "worker/descendant_tree.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>
#include <unordered_set>

#include "lib/base/error.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

Result<std::vector<uint32_t>> descendant_pids(uint32_t root) {
  // Lenient walk: unreadable task entries and stray tokens are skipped, only
  // unexpected read failures end it.
  return walk_descendants(root, DescendantWalk{});
}

Result<size_t> signal_listed_descendants(uint32_t root, const std::vector<uint32_t>& listed, int sig) {
  std::vector<PinnedProcess> handles;
  handles.reserve(listed.size());
  for (uint32_t pid : listed) {
    auto handle = TRY(PinnedProcess::pin(pid));
    if (handle) handles.push_back(std::move(*handle));
  }
  if (handles.empty()) return size_t{0};
  // A pid may have been freed and taken by an unrelated process between the
  // listing and the pinning; such a process is not in the tree now, while a
  // pinned member that still lives still holds its pid in it.
  auto relisted = TRY(descendant_pids(root));
  std::unordered_set<uint32_t> present(relisted.begin(), relisted.end());
  size_t count = 0;
  for (const auto& h : handles) {
    if (!present.count(h.pid)) continue;
    ++count;
    TRY(h.signal(sig).context(cat("signal descendant ", h.pid)));
  }
  return count;
}

Result<size_t> signal_descendants(uint32_t root, int sig) {
  auto listed = TRY(descendant_pids(root));
  return signal_listed_descendants(root, listed, sig);
}

Status kill_descendants(uint32_t root) {
  return kill_descendants_until(root, Deadline::after(kDescendantKillTimeout));
}

Status kill_descendants_until(uint32_t root, Deadline deadline) {
  for (;;) {
    size_t count = TRY(signal_descendants(root, SIGKILL));
    if (count == 0) return ok();
    if (deadline.passed()) return Error("timed out killing contained workload descendants", ErrorKind::timed_out);
    std::this_thread::sleep_for(kDescendantKillInterval);
  }
}

}  // namespace vorsa
