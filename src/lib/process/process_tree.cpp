#include "lib/process/process_tree.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <unordered_set>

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

Result<std::vector<uint32_t>> ProcessTree::members(Deadline) const { return descendant_pids(root_); }

Status ProcessTree::signal(int sig, Deadline) const {
  TRY(signal_descendants(root_, sig));
  return ok();
}

Status ProcessTree::kill(Deadline deadline) const { return signal(SIGKILL, deadline); }

namespace {

Result<size_t> reap_exited_children(std::optional<pid_t> leader) {
  size_t reaped = 0;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return reaped;
      return Error::last_os("reap adopted workload descendant");
    }
    if (info.si_pid == 0 || info.si_pid == leader) return reaped;
    // Only the child just looked at is reaped, by its pid: it is a zombie
    // child of ours, so the pid cannot have been reused meanwhile.
    siginfo_t gone{};
    if (::waitid(P_PID, static_cast<id_t>(info.si_pid), &gone, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR || errno == ECHILD) continue;
      return Error::last_os("reap adopted workload descendant");
    }
    ++reaped;
  }
}

}  // namespace

Result<size_t> reap_adopted_orphans_except(pid_t leader) { return reap_exited_children(leader); }

Status reap_adopted_orphans() {
  TRY(reap_exited_children(std::nullopt));
  return ok();
}

std::unique_ptr<Containment> session_containment(const std::optional<Cgroup>& cgroup, uint32_t worker) {
  if (cgroup) return std::make_unique<Cgroup>(*cgroup);
  return std::make_unique<ProcessTree>(worker);
}

}  // namespace vorsa
