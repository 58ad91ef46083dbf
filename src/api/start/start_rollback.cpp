#include "api/start/start_rollback.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "api/start/failed_start_cleanup.hpp"
#include "api/start/worker_reaper.hpp"
#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"
#include "lib/process/containment.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/pidfd.hpp"

namespace vorsa {

namespace {

constexpr std::string_view kStartupErrorWithoutReason =
    "worker did not complete startup; launcher independently emptied containment";

// The proof of a successful hard cleanup, written into session.json; an
// error the worker recorded is kept.
Status persist_cleanup_proof(const std::string& record_path, uint32_t pid) {
  SessionRecord record = TRY(read_record(record_path));
  if (record.worker_pid && *record.worker_pid != pid) {
    return Error("startup record worker identity changed before cleanup proof persistence");
  }
  record.containment_empty = true;
  record.phase = Phase::failed;
  record.updated_at_ms = now_ms();
  if (!record.error) record.error = std::string(kStartupErrorWithoutReason);
  auto value = TRY(to_json_value(record));
  return write_record_json(record_path, value).context("persist independent containment proof");
}

void remove_session_dir(std::string_view label, const std::string& path, std::vector<Error>& errors) {
  if (auto removed = remove_tree(path); !removed) {
    errors.emplace_back(cat("remove ", label, " ", lossy_utf8(path), ": ", removed.error().to_string()));
  }
}

// Whether the worker has exited: at once, or after SIGTERM to its process
// group within the grace. A failure to look or to signal is added to
// `errors`; the worker then counts as running.
bool worker_exited_after_term(Child& child, uint32_t pid, std::vector<Error>& errors) {
  auto first = child.try_wait();
  if (first && *first) return true;
  if (!first) errors.emplace_back(cat("inspect worker ", pid, " before rollback: ", first.error().to_string()));
  // Our own unreaped child leads its process group: the group id is still
  // its pid.
  if (pid > static_cast<uint32_t>(INT_MAX)) {
    errors.emplace_back(cat("terminate worker session ", pid, ": worker pid exceeds pid_t"));
  } else if (::kill(-static_cast<pid_t>(pid), SIGTERM) != 0 && errno != ESRCH) {
    errors.emplace_back(cat("terminate worker session ", pid, ": ", Error::os(errno).to_string()));
  }
  const Deadline term = Deadline::after(kWorkerTermGrace);
  while (!term.passed()) {
    auto st = child.try_wait();
    if (!st) {
      errors.emplace_back(cat("wait for worker ", pid, " after TERM: ", st.error().to_string()));
      break;
    }
    if (*st) break;
    // Until the worker's pidfd reports its exit (it is then waitable) or
    // the grace ends; a wait that cannot sleep ends the grace.
    if (auto waited = pidfd_wait_events(child.pidfd(), term); !waited) {
      errors.emplace_back(cat("wait for worker ", pid, " after TERM: ", waited.error().to_string()));
      break;
    }
  }
  auto last = child.try_wait();
  if (last && *last) return true;
  if (!last)
    errors.emplace_back(cat("inspect worker ", pid, " before containment cleanup: ", last.error().to_string()));
  return false;
}

// Whether a worker still running was contained: frozen, killed with its
// whole tree and its cgroup emptied, and that proof written into its
// record. Each failure is added to `errors`.
bool contain_running_worker(const ProcessRoots& roots, Child& child, uint32_t pid, const std::string& record_path,
                            std::vector<Error>& errors) {
  auto cleaned =
      hard_cleanup_startup_child(roots, child, pid, record_path, CleanupDeadline::after(kStartupCleanupTimeout));
  if (!cleaned) {
    errors.emplace_back(cat("independently clean worker ", pid, " containment: ", cleaned.error().to_string()));
    return false;
  }
  if (auto persisted = persist_cleanup_proof(record_path, pid); !persisted) {
    errors.emplace_back(cat("persist independent cleanup proof for worker ", pid, ": ", persisted.error().to_string()));
    return false;
  }
  return true;
}

}  // namespace

bool reaped_startup_child_result(uint32_t pid, const std::string& record_path, std::vector<Error>& errors) {
  bool proven = false;
  if (auto record = read_record(record_path)) {
    if (!record->worker_pid && !record->workload_pid) {
      proven = true;
    } else if (record->worker_pid == pid) {
      proven = record->containment_empty ? *record->containment_empty : record->exit.has_value();
    }
  }
  if (!proven) {
    errors.emplace_back(
        cat("worker ", pid, " exited before independent containment cleanup and left no conclusive cleanup record"));
  }
  return proven;
}

StartTransactionGuard::StartTransactionGuard(const Paths& paths, const ProcessRoots& roots, const Uuid& id)
    : paths_(paths), roots_(roots), id_(id) {}

StartTransactionGuard::~StartTransactionGuard() {
  if (auto st = rollback(); !st) {
    // A destructor's report: a failure to write it has nowhere else to go.
    (void)write_all(STDERR_FILENO,
                    cat("vorsa: startup rollback for ", id_.to_string(), " failed: ", st.error().to_string(), "\n"));
  }
}

Child& StartTransactionGuard::track_child(Child child) {
  child_.reset();
  child_.emplace(std::move(child));
  return *child_;
}

Status StartTransactionGuard::hand_off_to_reaper() {
  TRY(hand_off_worker(WorkerReaperRegistry::process(), child_));
  armed_ = false;
  return ok();
}

Status StartTransactionGuard::rollback() {
  if (!armed_) return ok();
  armed_ = false;
  std::vector<Error> errors;
  bool proven = true;

  if (child_) {
    const uint32_t pid = static_cast<uint32_t>(child_->pid());
    const std::string record_path = paths_.record(id_);
    // A worker that has exited is judged by the record it left.
    proven = worker_exited_after_term(*child_, pid, errors)
                 ? reaped_startup_child_result(pid, record_path, errors)
                 : contain_running_worker(roots_, *child_, pid, record_path, errors);
    child_.reset();  // released: its descriptors close, it is not waited for again
  }

  if (!proven) {
    errors.emplace_back(cat("startup containment for ", id_.to_string(),
                            " could not be confirmed; preserved runtime and durable state"));
  } else {
    remove_session_dir("runtime state", paths_.runtime_session(id_), errors);
    remove_session_dir("durable state", paths_.state_session(id_), errors);
  }
  if (errors.empty()) return ok();
  return Error::composite(errors);
}

}  // namespace vorsa
