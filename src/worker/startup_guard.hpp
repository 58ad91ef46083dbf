// The undo of a worker start-up that did not reach its commit.
//
// Every failure after `worker.lock` was taken and checked is undone by
// WorkerStartupGuard, in this order: it kills what was started, reaps the
// workload leader through its own handle before any reap-any (so its status
// is never taken by someone else), proves the descendant tree and the cgroup
// empty within one 2 s deadline, records phase `failed` with the reason and
// `containment_empty`, and only when that record was written and the
// containment proven empty removes the cgroup, the socket and the session's
// runtime directory; otherwise they stay as evidence.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/cgroup.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/deadline.hpp"
#include "worker/service_threads.hpp"

namespace vorsa {

class WorkerStartupGuard {
 public:
  // Armed, holding `record` as read.
  WorkerStartupGuard(const Paths& paths, const SessionRecord& record);
  // A guard still armed here was left some other way than rollback or
  // disarm: it rolls back with "worker startup aborted before commit".
  ~WorkerStartupGuard();
  WorkerStartupGuard(const WorkerStartupGuard&) = delete;
  WorkerStartupGuard& operator=(const WorkerStartupGuard&) = delete;

  // The record as last written (or as read before the first write): what a
  // rollback writes back, failed.
  const SessionRecord& record() const { return record_; }
  // Writes `record` as the session's record and keeps it as the last
  // written.
  Status write_record(const SessionRecord& record);

  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& socket_path() const { return socket_path_; }

  // The session's cgroup for its record's limits (Cgroup::create), kept for
  // the rollback, as is whether a helper was spawned to make it even when
  // the creation fails.
  Result<std::optional<Cgroup>> create_cgroup(const ProcessRoots& roots);
  // A slot for the workload's leader, kept for the rollback from before the
  // workload exists: a failure after the spawn still reaps the leader
  // through its own handle.
  std::shared_ptr<ChildSlot> track_workload();

  // The rollback with the error's whole chain as the reason; nothing unless
  // armed.
  void rollback(const Error& error);
  // The commit succeeded: give up the shares of the workload and cgroup.
  void disarm();

 private:
  void cleanup(const std::string& reason);
  // The steps of the cleanup, in order; each adds what it could not do to
  // `problems`.
  void kill_started(const Deadline& deadline, std::vector<Error>& problems);
  void reap_workload_leader(std::vector<Error>& problems);
  void prove_empty(const Deadline& deadline, std::vector<Error>& problems);
  // Whether the record, failed with `reason` and what stayed unproven, was
  // written.
  bool record_failure(const std::string& reason, const std::vector<Error>& problems);
  void remove_runtime();

  SessionRecord record_;
  const std::string record_path_;
  const std::string runtime_dir_;
  const std::string socket_path_;
  std::optional<Cgroup> cgroup_;
  bool scope_spawned_ = false;
  std::shared_ptr<ChildSlot> workload_;
  bool armed_ = true;
};

}  // namespace vorsa
