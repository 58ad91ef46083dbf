// The containment scope of a limited session, and the handle to its cgroup.
//
// A session with a memory, task or CPU-quota limit runs in its own cgroup:
// a transient scope "vorsa-workload-<id>.scope" of the systemd user
// manager, made by the trusted `systemd-run --user --scope`, which runs
// `sleep infinity` in it. That process, the anchor, keeps the scope alive
// until the workload has joined; it is held by a pidfd and released
// (killed and reaped) once the workload runs. The scope's directory is
// asked of `systemctl --user show` and accepted only once it is proved to
// be the session's own (cgroup_identity.hpp).
//
// Limits fail closed: when any step fails there is no Cgroup, never a
// session that runs without the limits it asked for.
//
// A Cgroup is the session's containment (containment.hpp): every look and
// every signal proves the hierarchy's identity first. A recorded cgroup
// being emptied by another process is handled through a Cgroup made over
// its validated directory.
//
// Copies of a Cgroup share one anchor slot: releasing the anchor through
// any copy releases it for all. The slot's mutex is taken only by
// release_anchor(); nothing else locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"
#include "lib/base/uuid.hpp"
#include "lib/process/containment.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/cgroup_stats.hpp"
#include "lib/session/limits.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

inline constexpr std::chrono::milliseconds kScopeWaitTimeout{5000};
inline constexpr std::chrono::milliseconds kScopePollInterval{20};

class Cgroup final : public Containment {
 public:
  // Creates the session's scope, or returns none when the limits ask for
  // no cgroup. `scope_spawned`, when given, is set to true as soon as
  // systemd-run has been started (so that a scope whose cgroup was never
  // located can still be reported).
  static Result<std::optional<Cgroup>> create(const ProcessRoots& roots, const Uuid& id, const Limits& limits,
                                              bool* scope_spawned = nullptr);

  // A handle over an existing, already validated cgroup directory; its
  // identity is proved against the roots' cgroup root.
  Cgroup(ProcessRoots roots, std::string path, CgroupIdentity identity, std::optional<Child> anchor,
         uint64_t oom_kill_baseline);

  // Canonical absolute path of the scope's cgroup directory.
  const std::string& path() const { return path_; }
  const CgroupIdentity& identity() const { return identity_; }
  uint64_t oom_kill_baseline() const { return oom_kill_baseline_; }
  // Whether the anchor is still held (by any copy).
  bool anchor_present() const;

  // "<path>/cgroup.procs" for writing (no create, no truncate).
  Result<UniqueFd> open_procs() const;
  // Kills and reaps the anchor and forgets it; an empty slot is success.
  Status release_anchor() const;
  // Releases the anchor and removes the (empty) cgroup directory; errors
  // are ignored.
  void cleanup() const;

  // Live operations; each proves the identity first.
  Status signal_all_until(int sig, Deadline deadline) const;
  Status kill_all_until(Deadline deadline) const;
  Result<bool> populated() const;

  // As a containment: the members of cgroup.procs, "populated" of
  // cgroup.events, signal_all_until and kill_all_until. Its emptying
  // time-out reads "timed out proving recorded cgroup empty".
  std::string_view noun() const override { return "cgroup"; }
  std::string_view emptying_stage() const override { return "proving recorded cgroup empty"; }
  Result<std::vector<uint32_t>> members(Deadline deadline) const override;
  Result<bool> populated(Deadline deadline) const override;
  Status signal(int sig, Deadline deadline) const override { return signal_all_until(sig, deadline); }
  Status kill(Deadline deadline) const override { return kill_all_until(deadline); }

  // Whether the OOM killer struck since creation; false when unreadable.
  bool oom_killed() const;
  // What the kernel counts for it; a value that cannot be read is absent.
  CgroupStats stats() const;

 private:
  struct AnchorSlot {
    Mutex mutex;
    std::optional<Child> child VORSA_GUARDED_BY(mutex);
  };

  ProcessRoots roots_;
  std::string path_;
  CgroupIdentity identity_;
  std::shared_ptr<AnchorSlot> anchor_;
  uint64_t oom_kill_baseline_ = 0;
};

// The systemd-run arguments (after the program) for a session's scope.
std::vector<std::string> systemd_run_arguments(const Uuid& id, const Limits& limits, const std::string& sleep_path);

// Polls `systemctl --user show <unit>.scope -p ControlGroup --value` until
// the scope's directory exists and validates; the canonical directory.
Result<std::string> wait_for_scope_cgroup(const ProcessRoots& roots, const Uuid& id, std::string_view unit,
                                          const CgroupIdentity& identity, const std::string& systemctl,
                                          std::chrono::milliseconds timeout);

// Empties a recorded cgroup whose worker is gone: validate, then stop it as
// a containment (Containment::stop: signal, wait out the grace while it is
// populated, kill what remains and prove it empty), all within grace + 2 s.
// SIGKILL skips the grace.
Status cleanup_recorded_cgroup(const ProcessRoots& roots, const Uuid& id, const std::string& path,
                               const std::optional<CgroupIdentity>& recorded, int sig, std::chrono::milliseconds grace);
Status cleanup_recorded_cgroup_until(const ProcessRoots& roots, const Uuid& id, const std::string& path,
                                     const std::optional<CgroupIdentity>& recorded, int sig,
                                     std::chrono::milliseconds grace, Deadline deadline);

// Kills and reaps one anchor child (an already reaped one is fine).
Status release_anchor_child(Child& child);
// Releases the anchor of a failed creation; the error to report.
Error cleanup_anchor_after_failure(Child& child, Error error);

}  // namespace vorsa
