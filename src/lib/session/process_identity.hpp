// Process identity of a session's worker, liveness, and safe signalling.
//
// Pids are reused, so a recorded pid is never trusted alone. The worker is
// identified by (pid, start time in clock ticks since boot, boot id), which
// it publishes once beside its record:
//
// worker.identity.json -- in <state_dir>/sessions/<id>/, mode 0600, written
// once and never replaced. One compact JSON object, keys in this order, then
// one "\n":
//   {"pid":<u32>,"start_time_ticks":<u64>,"boot_id":"<text>"}
// It is written to a temporary file, synced, and published with link(2): the
// file appears whole or not at all, and an existing identity always wins.
// Readers open it without following symbolic links and require a regular
// file owned by the effective uid; they accept the keys in any order (others
// ignored, repeats refused) or the array [pid, start_time_ticks, boot_id].
//
// Liveness fails open: a worker that cannot be proven gone counts as alive.
// Signalling fails closed: the worker is pinned with a pidfd first, then its
// identity is proven, then the signal goes through that pidfd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

inline constexpr std::string_view kWorkerIdentityFile = "worker.identity.json";
inline constexpr uint64_t kMaxKillGraceMs = 30000;

struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t start_time_ticks = 0;
  std::string boot_id;

  bool operator==(const ProcessIdentity&) const = default;
};

// The file's bytes: compact, declaration order, one final newline.
std::string encode_process_identity(const ProcessIdentity& identity);
Result<ProcessIdentity> decode_process_identity(const json::Value& v);

// Runs before a JSON value replaces `path`. Only when `path` is a
// session.json whose value names the calling process as `worker_pid` does it
// act: it publishes worker.identity.json beside it unless one exists. An
// error must abort the record write.
Status persist_worker_identity_once(const std::string& path, const nlohmann::json& value);

// How a session record's JSON replaces `path`: persist_worker_identity_once,
// then atomic_write_json_value. A failure of the first leaves the record
// unwritten.
Status write_record_json(const std::string& path, const nlohmann::json& value);

// The record's worker held by a pidfd, once every proof that
// signal_recorded_worker makes has passed; none when no worker is recorded
// or it is already gone. Whatever is later sent through the pidfd, or
// waited for on it, concerns exactly that process.
Result<std::optional<PinnedProcess>> pin_recorded_worker(const SessionRecord& record);

// Delivers `sig` to the record's worker once its identity is proven; signal
// 0 runs every proof and delivers nothing. A worker that is already gone (or
// no recorded worker) is success.
Status signal_recorded_worker(const SessionRecord& record, int sig);

// The session the calling process runs in, among the sessions kept in
// `state_dir` (the caller's state root): VORSA_SESSION_ID when it holds a
// UUID (valid UTF-8, surrounding white space trimmed), else the nearest of
// up to 64 ancestors whose environment holds one, read from
// /proc/<pid>/environ. That nearest ancestor decides: its session counts
// only when the state root its own environment names (Paths::discover's
// rule, a relative override taken from its working directory) is the
// directory `state_dir` is, and the search never goes on above it. A
// session id means something only beside the state root it was started
// under: a process that runs vo with roots of its own (a test, a nested
// tool) inside a session is in no session of those roots, even though its
// ancestors still hold the enclosing session's id -- and /proc shows an
// ancestor's environment as it was at exec, whatever it unset since.
std::optional<Uuid> discover_session_id(std::string_view state_dir);
// The same search with the variable's value and the first ancestor given.
std::optional<Uuid> discover_session_id_from(const char* env_value, int64_t first_ancestor, std::string_view state_dir);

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

// The start time of the record's worker, in clock ticks since this boot,
// from its identity file: every process of the session descends from the
// worker and so started no earlier. None when no worker is recorded or its
// identity is missing, untrusted, of another pid or of another boot.
std::optional<uint64_t> recorded_worker_start_ticks(const SessionRecord& record);

// The parent pid of /proc/<pid>/stat; none on any failure.
std::optional<uint32_t> proc_ppid(int64_t pid);

// At most kMaxKillGraceMs.
Result<std::chrono::milliseconds> kill_grace_duration(uint64_t ms);

// Wall clock in milliseconds since the Unix epoch (0 before it).
uint64_t now_ms();

}  // namespace vorsa
