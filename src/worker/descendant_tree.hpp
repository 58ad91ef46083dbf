// Containment of a session without a cgroup: the worker's own process tree.
//
// The worker is a child subreaper, so everything the workload starts, and
// every orphan among it, stays below the worker until the worker reaps it.
// The tree is found through /proc/<pid>/task/<tid>/children of every thread.
// A member is signalled only through a pidfd whose process had the same
// start time before and after the pidfd was opened, and only when it is
// still listed in the tree once pinned: a pid that was reused between the
// listing and the pinning belongs to a process outside the tree and is
// never signalled.
//
// Nothing here keeps state or locks; several threads may walk the tree at
// once. Every pidfd is closed before a function returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

inline constexpr std::chrono::milliseconds kDescendantKillTimeout{2000};
inline constexpr std::chrono::milliseconds kDescendantKillInterval{25};

// Every current descendant of `root`, breadth first, the root not listed.
Result<std::vector<uint32_t>> descendant_pids(uint32_t root);

// Signals every live descendant; the number of descendants pinned (a
// zombie not yet reaped counts).
Result<size_t> signal_descendants(uint32_t root, int sig);
// The same for a listing taken earlier: each listed pid is pinned, and only
// the pinned processes that a fresh listing still shows are signalled.
Result<size_t> signal_listed_descendants(uint32_t root, const std::vector<uint32_t>& listed, int sig);

// SIGKILL every 25 ms until the tree is empty, at most 2 s.
Status kill_descendants(uint32_t root);
// The same against a given deadline.
Status kill_descendants_until(uint32_t root, Deadline deadline);

}  // namespace vorsa
