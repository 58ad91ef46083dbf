// The guard of one start, and the rollback of a start that did not get as
// far as handing its worker to the reaper.
//
// The rollback never stops half-way: each step that fails adds a text to an
// ordered list and the next step runs; the list joined with "; " is the
// error. In order: a worker that has exited is judged by the record it
// left; a running one gets SIGTERM to its process group (it leads a new
// session, and is an unreaped child of ours, so its pid is still its own)
// and up to 3 s to end; one still running then is frozen, killed with its
// whole tree and its recorded cgroup emptied within one 2 s deadline
// (failed_start_cleanup.hpp), and that proof is written into session.json. Both
// session directories are removed only when containment is proven (or no
// worker was ever spawned); otherwise they stay untouched, as evidence.
//
// Runs on the starting thread while the caller holds registry.lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

inline constexpr std::chrono::seconds kWorkerTermGrace{3};

class StartTransactionGuard {
 public:
  // Armed, without a worker. `paths` and `roots` must outlive the guard.
  StartTransactionGuard(const Paths& paths, const ProcessRoots& roots, const Uuid& id);
  // Rolls back a guard still armed; a failure is reported as one line
  // "vorsa: startup rollback for {id} failed: {chain}" on standard error.
  ~StartTransactionGuard();
  StartTransactionGuard(const StartTransactionGuard&) = delete;
  StartTransactionGuard& operator=(const StartTransactionGuard&) = delete;

  // Keeps the spawned worker's handle (a handle already kept is released,
  // neither signalled nor waited for).
  Child& track_child(Child child);
  // Moves the worker to the process's reaper and disarms the guard; on
  // failure the guard still holds the worker and stays armed.
  Status hand_off_to_reaper();
  // Undoes the start unless it was handed off or rolled back already (then
  // it does nothing and succeeds).
  Status rollback();

  bool armed() const { return armed_; }
  const std::optional<Child>& child() const { return child_; }

 private:
  const Paths& paths_;
  const ProcessRoots& roots_;
  const Uuid id_;
  std::optional<Child> child_;
  bool armed_ = true;
};

// Whether the record left by worker `pid`, which has exited by itself,
// proves its containment empty: a record without worker and workload pids,
// or one naming this worker with containment_empty true (or absent beside
// an exit). A record that cannot be read proves nothing. When not proven,
// adds "worker {pid} exited before independent containment cleanup and left
// no conclusive cleanup record" to `errors`.
bool reaped_startup_child_result(uint32_t pid, const std::string& record_path, std::vector<Error>& errors);

}  // namespace vorsa
