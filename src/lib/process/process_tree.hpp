// Containment of a session without a cgroup: the worker's own process tree.
//
// The worker is a child subreaper, so everything the workload starts, and
// every orphan among it, stays below the worker until the worker reaps it.
// The tree is found through /proc/<pid>/task/<tid>/children of every thread.
// A member is signalled only through a pidfd pinned to it (PinnedProcess),
// and only when it is still listed in the tree once pinned: a pid that was
// reused between the listing and the pinning belongs to a process outside
// the tree and is never signalled. A zombie not yet reaped is still a
// member: only its parent's reaping takes it out of the tree.
//
// Nothing here keeps state or locks; several threads may walk the tree at
// once. Every pidfd is closed before a function returns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/cgroup.hpp"
#include "lib/process/containment.hpp"

namespace vorsa {

// Every current descendant of `root`, breadth first, the root not listed.
Result<std::vector<uint32_t>> descendant_pids(uint32_t root);

// Signals every live descendant; the number of descendants pinned (a
// zombie not yet reaped counts).
Result<size_t> signal_descendants(uint32_t root, int sig);
// The same for a listing taken earlier: each listed pid is pinned, and only
// the pinned processes that a fresh listing still shows are signalled.
Result<size_t> signal_listed_descendants(uint32_t root, const std::vector<uint32_t>& listed, int sig);

// The descendants of one process as a containment. Deadlines are not looked
// at between the steps of a walk; kill_until_empty's own time-out reads
// "timed out killing contained workload descendants".
class ProcessTree final : public Containment {
 public:
  explicit ProcessTree(uint32_t root) : root_(root) {}

  uint32_t root() const { return root_; }

  std::string_view noun() const override { return "descendants"; }
  std::string_view emptying_stage() const override { return "killing contained workload descendants"; }
  Result<std::vector<uint32_t>> members(Deadline deadline) const override;
  Status signal(int sig, Deadline deadline) const override;
  Status kill(Deadline deadline) const override;

 private:
  uint32_t root_;
};

// Adopted orphans: every process of the session whose parent exits becomes
// the worker's child, and once it has exited it stays a zombie, counted
// against the task limit, until the worker reaps it.
//
// Reaps, without blocking, every exited child that is not `leader`, whose
// exit status belongs to whoever waits for it through its own handle: each
// child is first looked at without being reaped, and the round stops at the
// leader (its waiter reaps it next). Returns how many were reaped.
Result<size_t> reap_adopted_orphans_except(pid_t leader);
// The same with no child to spare: every exited child is reaped. Never
// while a child's status is still wanted through its own handle: this
// would take it.
Status reap_adopted_orphans();

// The containment of a session whose worker is the process `worker`: its
// cgroup when it has one, else the tree below the worker.
std::unique_ptr<Containment> session_containment(const std::optional<Cgroup>& cgroup, uint32_t worker);

}  // namespace vorsa
