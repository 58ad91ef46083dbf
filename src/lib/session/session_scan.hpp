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

// The processes of session `id` that /proc can tell apart.
//
// By identity: the processes of the session's user (their real uid: a
// process of another user can name any session in its environment) whose
// environment names the session in VORSA_SESSION_ID (read as
// discover_session_id reads an ancestor's): every process of the session's
// workload inherits it. /proc/<pid>/environ shows the environment a
// process was given at its exec, so one that was started without it (env
// -u, env -i) does not carry it, nor one that overwrote that memory in
// place (setproctitle, perl's $0), while one that unset it after its exec
// still does. A process whose environment cannot be read (one that gained
// or dropped privileges and is not dumpable, such as ssh-agent or sudo)
// may carry it too and is listed apart when unreadable_may_be_sessions
// says so. A process whose main thread has exited is read through its
// other threads: it runs while they do.
//
// By the workload's session: the worker starts the workload as the leader
// of a session of its own, whose id and process group id are the
// workload's pid, and every descendant stays in that session unless it
// makes one of its own (setsid), whatever its environment or user. The
// kernel hands out no pid that is still some process's session or process
// group, so while no other process has been given the workload's pid,
// every process in that session or process group is the workload's.
//
// One pass over /proc misses a process started behind the place the
// listing has reached, and so a process that forks and exits faster than
// the listing goes. So the pass is followed by rounds of looks at the pids
// handed out since the round before (each looked at twice, so that one
// handed out but not yet shown is seen the second time). The scan settles
// once three rounds in a row find no new process of the session among
// them (a round during which the scan waited long for its processor does
// not count, up to a bound), however many other processes the machine
// starts meanwhile: a
// process of the session that forks and exits leaves its child among the
// newest pids, so a chain of them keeps the scan going. When processes of
// the session keep appearing past a bound of rounds, the scan is
// unsettled.
//
// An exited process that is not reaped yet (a zombie) runs nothing and is
// none of these; processes that end while they are looked at are skipped.
// Fails only when /proc cannot be listed.
struct SessionIdentityScan {
  std::vector<uint32_t> carriers;           // by identity
  std::vector<uint32_t> in_workload_group;  // by the workload's session or process group, not carriers
  std::vector<uint32_t> unreadable;         // neither, and may carry the identity
  // Processes of the session kept appearing among the newest pids (or the
  // pids handed out could not be followed): one of them may be missed.
  bool unsettled = false;
};
struct SessionTraces {
  // A start time (clock ticks since boot, as /proc/<pid>/stat gives it)
  // before which no process of the session started, when known:
  // recorded_worker_start_ticks.
  std::optional<uint64_t> earliest_start_ticks;
  // The workload's pid, to look for its session and process group; none
  // when no workload is recorded, or its pid names another process now.
  std::optional<uint32_t> workload_group;
  // The uid the session runs as; none for the caller's effective uid.
  std::optional<uint32_t> user;
};
Result<SessionIdentityScan> scan_session_identity(const Uuid& id, const SessionTraces& traces);

// What /proc shows of a process whose environment cannot be read.
struct UnreadableProcess {
  bool gone = false;                  // its stat or status file has gone, or it has exited (a zombie)
  std::optional<ProcStat> stat;       // none when it could not be read
  std::optional<std::string> status;  // /proc/<pid>/status; none when it could not be read
};
// Whether such a process may be one of a session's. Not a kernel thread,
// nor the pid namespace's init (its parent pid is 0), which no session
// starts; nor one that started before `earliest_start_ticks`; and one whose
// real uid is `user`, the session's. Every doubt answers yes.
bool unreadable_may_be_sessions(const UnreadableProcess& p, uint32_t user,
                                std::optional<uint64_t> earliest_start_ticks);

// The real uid and the thread group of a process, as the "Uid:" and
// "Tgid:" lines of its /proc/<pid>/status text give them; none for a line
// that is missing or does not parse.
struct StatusIds {
  std::optional<uint32_t> real_uid;
  std::optional<uint32_t> tgid;
};
StatusIds parse_status_ids(std::string_view status);

}  // namespace vorsa
