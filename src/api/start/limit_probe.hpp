// Can resource limits be applied here? The probe walks the same path a
// limited session takes: a cgroup-v2 hierarchy at the cgroup root with the
// cpu, memory and pids controllers, then a real temporary scope of the
// systemd user manager, created with small fixed limits for a fresh session
// id, checked for the three limit files and a writable cgroup.procs, and
// removed again whatever the check found.
//
// A failed probe is a finding, not an error: sessions without limits never
// need any of this.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/cgroup.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/limits.hpp"

namespace vorsa {

// The temporary scope's limits: 64 MiB, 16 tasks, 10 ms of CPU per 100 ms.
inline constexpr Limits kLimitProbeLimits{
    .memory_bytes = 64ull << 20, .pids = 16, .cpu_quota_us = 10000, .cpu_period_us = 100000};

struct CgroupLimitProbe {
  std::vector<std::string> controllers;  // of the root's cgroup.controllers; empty when unread
  std::string detail;                    // what succeeded, or the first step that failed and why
  bool cgroup_v2 = false;                // the cgroup-v2 identity could be read
  bool scope_ok = false;                 // the temporary scope was made, checked and removed
};

CgroupLimitProbe probe_cgroup_limits(const ProcessRoots& roots);

// "cpu", "memory" and "pids", in this order, less those in `available`.
std::vector<std::string> missing_limit_controllers(const std::vector<std::string>& available);

// The scope steps alone: creates the temporary scope for a fresh id, checks
// it and removes it. The error is the probe's detail.
Status probe_delegated_scope(const ProcessRoots& roots);

// Checks that `scope` takes members (its cgroup.procs opens for writing)
// and carries memory.max, pids.max and cpu.max as regular files, then
// removes the scope whatever the check gave ("delegated scope is missing
// <path>" for the first absent file).
Status check_and_remove_scope(const Cgroup& scope);

}  // namespace vorsa
