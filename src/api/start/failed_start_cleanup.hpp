// Hard clean-up of a failed start's process tree, run by the starting
// client when its worker did not end after SIGTERM.
//
// The worker may already have started the workload, and any process of the
// tree may be forking, so the tree is frozen before anything is killed: the
// worker is stopped (SIGSTOP through its pidfd), every descendant is pinned
// by a verified pidfd and stopped, and the pass repeats until it finds
// nothing new and every pinned process is stopped or dead. Then the
// descendants are killed and proved gone, the recorded cgroup is emptied,
// the frozen worker is checked to have no descendant we did not pin, and
// only then is the worker killed and reaped. One CleanupDeadline bounds all
// of it. When the cleanup fails with the tree stopped but the worker not
// yet killed, the tree is resumed so that the earlier SIGTERM can still
// take effect.
//
// Runs on the starting thread while the caller holds registry.lock. Every
// pidfd it opens is closed when it returns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/start/failed_start_inspection.hpp"
#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

// Pinned descendants by pid; every loop over them runs in ascending pid order.
using PinnedTree = std::map<uint32_t, PinnedProcess>;

// Success: the worker is reaped, every pinned descendant has exited, no
// other descendant was found after the kill, the recorded cgroup (if any)
// is proved empty, and a limited session had its cgroup locator recorded.
Status hard_cleanup_startup_child(const ProcessRoots& roots, Child& child, uint32_t worker_pid,
                                  const std::string& record_path, const CleanupDeadline& deadline);

// One pinning pass over a listing of the stopped worker's descendants: pins
// each listed pid not pinned yet, and stops (SIGSTOP) and keeps only those
// that a fresh listing still shows below the worker. A pid freed and taken
// by an unrelated process between the listing and the pinning is therefore
// never stopped or killed. Whether the pass kept anything new.
Result<bool> stop_listed_startup_descendants(const PinnedProcess& worker, const std::vector<uint32_t>& listed,
                                             size_t capacity, PinnedTree& pinned, const CleanupDeadline& deadline);

// Lets a stopped tree run again (SIGCONT), killing what cannot be resumed.
Status resume_stopped_startup_tree(const PinnedProcess& worker, const PinnedTree& pinned);

}  // namespace vorsa
