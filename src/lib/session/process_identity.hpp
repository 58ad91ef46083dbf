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
// workload.identity.json, beside it in the same form, is the workload's:
// the worker publishes it once its start-up is committed, so that a pid of a workload that has ended and was handed to
// another process is told apart. A record may name a workload without it (a worker that died in between, or could not
// write it).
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
inline constexpr std::string_view kWorkloadIdentityFile = "workload.identity.json";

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

// Publishes workload.identity.json beside `record` for workload `pid`,
// started at `start_time_ticks`, unless one is there. Only the worker that
// started it, while it has not reaped it, knows that the pid is still the
// workload's.
Status record_workload_identity(const SessionRecord& record, uint32_t pid, uint64_t start_time_ticks);

// What the record's workload pid names now: no workload recorded; gone
// (or exited, a zombie); another process, proven by the workload's
// identity, or without one by what every workload is (the leader of its
// own session, started no earlier than its worker); or the workload, which
// every doubt answers.
enum class RecordedWorkload { none, gone, other, runs };
RecordedWorkload recorded_workload(const SessionRecord& record);

// The record's worker held by a pidfd, once every proof that
// signal_recorded_worker makes has passed; none when no worker is recorded
// or it is already gone. Whatever is later sent through the pidfd, or
// waited for on it, concerns exactly that process.
Result<std::optional<PinnedProcess>> pin_recorded_worker(const SessionRecord& record);

// Delivers `sig` to the record's worker once its identity is proven; signal
// 0 runs every proof and delivers nothing. A worker that is already gone (or
// no recorded worker) is success.
Status signal_recorded_worker(const SessionRecord& record, int sig);

// The start time of the record's worker, in clock ticks since this boot,
// from its identity file: every process of the session descends from the
// worker and so started no earlier. None when no worker is recorded or its
// identity is missing, untrusted, of another pid or of another boot.
std::optional<uint64_t> recorded_worker_start_ticks(const SessionRecord& record);

}  // namespace vorsa
