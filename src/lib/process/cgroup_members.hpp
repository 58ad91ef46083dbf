// Reading, signalling and emptying an existing cgroup by its path.
//
// Everything here reads the cgroup's files afresh on each call and bounds
// its work on this untrusted state: a member list is read up to 131072
// bytes and 4096 members, at most 4096 pidfds are held at once and never
// more than the descriptor limit leaves free with 16 to spare. Every call
// that may wait takes a Deadline and fails with "timed out <stage>" once it
// has passed. A cgroup that has gone (its directory, "cgroup.events" or
// "cgroup.procs" not found) counts as empty.
//
// Members are signalled only through pidfds: a process is signalled when it
// was listed before its pidfd was opened and is still listed after, so the
// signal reaches the process that was pinned and never a later holder of
// its pid. Killing uses "cgroup.kill" when the kernel has it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/deadline.hpp"

namespace vorsa {

inline constexpr size_t kMaxCgroupProcsBytes = 131072;
inline constexpr size_t kMaxCgroupMembers = 4096;

// The value of `key` in a counter file ("key value" per line). A file that
// cannot be read gives the plain OS error (see error_is_not_found).
Result<uint64_t> read_counter(const std::string& file, std::string_view key);

// Whether the cgroup has members; false once it has gone.
Result<bool> cgroup_path_populated_until(const std::string& path, Deadline deadline);
// The pids of "cgroup.procs"; empty once the cgroup has gone.
Result<std::set<int32_t>> read_cgroup_pids_until(const std::string& path, Deadline deadline);

// Sends `sig` to every current member through pidfds.
Status signal_cgroup_path_until(const std::string& path, int sig, Deadline deadline);
// Kills every member: "cgroup.kill", or SIGKILL through pidfds without it
// (or when the roots turn it off).
Status kill_cgroup_path_until(const ProcessRoots& roots, const std::string& path, Deadline deadline);

}  // namespace vorsa
