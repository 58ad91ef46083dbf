// Finding the processes of a session by the identity in their
// environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

// The processes whose environment names session `id` in VORSA_SESSION_ID
// (read as discover_session_id reads an ancestor's): every process of the
// session's workload inherits it. /proc/<pid>/environ shows a process's
// environment as it was at its exec. A process whose environment cannot be
// read (one that gained or dropped privileges and is not dumpable, such as
// ssh-agent or sudo) may carry it too and is listed apart when
// unreadable_may_be_sessions says so; processes that end while they are
// looked at are skipped. Fails only when /proc cannot be listed.
struct SessionIdentityScan {
  std::vector<uint32_t> carriers;
  std::vector<uint32_t> unreadable;
};
// `earliest_start_ticks`, when known, is a start time (clock ticks since
// boot, as /proc/<pid>/stat gives it) before which no process of the
// session started: recorded_worker_start_ticks.
Result<SessionIdentityScan> scan_session_identity(const Uuid& id, std::optional<uint64_t> earliest_start_ticks);

// What /proc shows of a process whose environment cannot be read.
struct UnreadableProcess {
  bool gone = false;                  // its stat or status file has gone
  std::optional<ProcStat> stat;       // none when it could not be read
  std::optional<std::string> status;  // /proc/<pid>/status; none when it could not be read
};
// Whether such a process may be one of a session's. Not a kernel thread,
// nor the pid namespace's init (its parent pid is 0), which no session
// starts; nor one that started before `earliest_start_ticks`; and one that
// runs as `ruid` or `euid` (the caller's) by any of its real, effective,
// saved and file-system uids. Every doubt answers yes.
bool unreadable_may_be_sessions(const UnreadableProcess& p, uint32_t ruid, uint32_t euid,
                                std::optional<uint64_t> earliest_start_ticks);

}  // namespace vorsa
