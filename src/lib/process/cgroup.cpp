/*
 * Puts a limited session into a systemd user scope and then watches, signals and empties the
 * cgroup behind it. Creation starts an anchor process through systemd-run, polls systemctl until
 * the scope's directory validates, and checks that the memory and pids controllers asked for are
 * there. The resulting handle carries the path, the recorded identity and a shared anchor slot;
 * live signalling and membership reads verify that identity before they touch the path. Cleanup of
 * a recorded cgroup builds the same kind of handle, without an anchor, over a directory it has
 * just validated.
 */
#include "lib/process/cgroup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "lib/base/ascii.hpp"
#include "lib/base/display.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/process/cgroup_members.hpp"
#include "lib/process/helper_runner.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/signals.hpp"

namespace vorsa {

namespace {

constexpr std::string_view kScopeQueryLabel = "query systemd scope";

// A number file ("memory.current" and the like); none when it is missing,
// unreadable, "max" or anything but a plain unsigned decimal.
std::optional<uint64_t> read_number_file(const std::string& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  auto value = parse_u64(trim_ascii_whitespace(*text), IntSign::allow_plus);
  if (!value) return std::nullopt;
  return *value;
}

// One scope query. Success with none means "not yet".
Result<std::optional<std::string>> query_scope_once(const ProcessRoots& roots, const Uuid& id, std::string_view unit,
                                                    const CgroupIdentity& identity, const std::string& systemctl,
                                                    Deadline deadline) {
  SpawnPlan query;
  query.program = systemctl;
  query.args = {"--user", "show", cat(unit, ".scope"), "-p", "ControlGroup", "--value"};
  HelperOutput out = TRY(command_output_until(std::move(query), kScopeQueryLabel, deadline));
  // A systemctl that ran but reported failure counts as "not yet", so the caller polls again.
  // Failing to run it, or running out of time, has already returned as an error.
  if (!out.success()) return std::optional<std::string>();
  if (!is_valid_utf8(out.output)) {
    return Error("stream did not contain valid UTF-8", ErrorKind::decode).context("decode systemd ControlGroup output");
  }
  std::string_view value = trim_ascii_whitespace(out.output);
  // Neither value names a directory of the scope's own, and "/" would leave the relative path
  // below empty.
  if (value.empty() || value == "/") return std::optional<std::string>();
  if (!path_is_absolute(value)) {
    return Error(cat("systemd returned invalid ControlGroup value ", quoted(value)));
  }
  std::string relative;
  // Rebuilds the path without its root so that it can be joined to the cgroup root: "/a/b.scope"
  // becomes "a/b.scope". A component such as ".." is refused, since it could lead out of that
  // root.
  for (const auto& c : path_components(value)) {
    if (c.kind == PathComponentKind::root) continue;
    if (c.kind != PathComponentKind::normal) {
      return Error(cat("systemd ControlGroup escapes cgroup root: ", quoted(value)), ErrorKind::untrusted);
    }
    if (!relative.empty()) relative += '/';
    relative.append(c.text);
  }
  // The last component must be this session's scope name; a well-formed path to some other unit's
  // cgroup is refused.
  auto last = path_file_name(relative);
  if (!last || *last != cgroup_scope_name(id)) {
    return Error(cat("systemd ControlGroup does not belong to session ", id.to_string(), ": ", quoted(value)),
                 ErrorKind::untrusted);
  }
  // This can also yield none, which the caller treats as one more "not yet".
  return validate_recorded_cgroup(roots, id, path_join(roots.cgroup_root, relative), identity);
}

}  // namespace

std::vector<std::string> systemd_run_arguments(const Uuid& id, const Limits& limits, const std::string& sleep_path) {
  std::vector<std::string> args = {"--user", "--scope",     "--collect", cat("--unit=", cgroup_unit_name(id)),
                                   "-p",     "Delegate=yes"};
  if (limits.memory_bytes) {
    // The swap limit of zero keeps the workload from exceeding its memory limit by moving pages to
    // swap.
    args.insert(args.end(), {"-p", cat("MemoryMax=", *limits.memory_bytes), "-p", "MemorySwapMax=0"});
  }
  if (limits.pids) args.insert(args.end(), {"-p", cat("TasksMax=", *limits.pids)});
  if (limits.cpu_quota_us) {
    // Exact integer arithmetic: a floating-point ratio turns 7% into 8%,
    // a looser limit than the one asked for.
    uint64_t percent = cpu_quota_percent(limits).value_or(UINT64_MAX);
    // A quota below one percent would round to 0, so the smallest limit passed on is 1%.
    if (percent < 1) percent = 1;
    args.insert(args.end(), {"-p", cat("CPUQuota=", percent, "%")});
  }
  // The "--" ends systemd-run's own options; what follows is the command to run in the scope.
  args.insert(args.end(), {"--", sleep_path, "infinity"});
  return args;
}

Result<std::string> wait_for_scope_cgroup(const ProcessRoots& roots, const Uuid& id, std::string_view unit,
                                          const CgroupIdentity& identity, const std::string& systemctl,
                                          std::chrono::milliseconds timeout) {
  // One deadline covers all the polls and the sleeps between them, so a slow systemctl cannot
  // stretch the total wait with each new query.
  Deadline deadline = Deadline::after(timeout);
  auto never_appeared = [&] {
    return Error(cat("timed out waiting for systemd scope ", unit, ".scope to appear"), ErrorKind::timed_out);
  };
  bool answered = false;
  for (;;) {
    auto found = query_scope_once(roots, id, unit, identity, systemctl, deadline);
    if (!found) {
      // The deadline can pass while a late poll runs. Once systemd has
      // answered "not yet", that is the story to tell; a helper that never
      // answered at all keeps its own time-out.
      if (answered && found.error().kind() == ErrorKind::timed_out) return never_appeared();
      return std::move(found).error();
    }
    if (*found) return std::move(**found);
    answered = true;
    if (deadline.passed()) return never_appeared();
    // The sleep never runs past the deadline: with 5 ms left it lasts 5 ms, not 20.
    std::this_thread::sleep_for(std::min<Deadline::Clock::duration>(kScopePollInterval, deadline.remaining()));
  }
}

Status release_anchor_child(Child& child) {
  auto killed = child.kill(SIGKILL);
  // An invalid_input failure is let through because it stands for a child that was already reaped.
  // Any other failure returns before the wait, which could otherwise block on a process that is
  // still running.
  if (!killed && killed.error().kind() != ErrorKind::invalid_input) {
    return std::move(killed).error().context("kill systemd-run anchor");
  }
  TRY(child.wait().context("reap systemd-run anchor"));
  return ok();
}

// The original error stays first in the report, and a failed release is added to it instead of
// replacing it.
Error cleanup_anchor_after_failure(Child& child, Error error) {
  auto released = release_anchor_child(child);
  if (released) return error;
  return Error(Error::composite_text(
      {std::move(error), std::move(released).error().context("systemd-run anchor cleanup failed")}));
}

Cgroup::Cgroup(ProcessRoots roots, std::string path, CgroupIdentity identity, std::optional<Child> anchor,
               uint64_t oom_kill_baseline)
    : roots_(std::move(roots)),
      path_(std::move(path)),
      identity_(std::move(identity)),
      anchor_(std::make_shared<AnchorSlot>()),
      oom_kill_baseline_(oom_kill_baseline) {
  // No lock is needed here, because no other copy can share the slot before the constructor
  // returns.
  anchor_->child = std::move(anchor);
}

Result<std::optional<Cgroup>> Cgroup::create(const ProcessRoots& roots, const Uuid& id, const Limits& limits,
                                             bool* scope_spawned) {
  // An ignored SIGCHLD makes the kernel reap children by itself, which would break the later wait
  // on the anchor. The check runs even if the limits turn out to need no cgroup.
  TRY(ensure_sigchld_compatible_for_child_management());
  if (!limits_need_cgroup(limits)) return std::optional<Cgroup>();
  // The identity and all three helpers are settled before anything is spawned, so a failure among
  // them leaves no process to clean up.
  CgroupIdentity identity = TRY(current_cgroup_identity(roots));
  std::string systemd_run = TRY(trusted_system_helper(roots, "systemd-run"));
  std::string systemctl = TRY(trusted_system_helper(roots, "systemctl"));
  std::string sleep = TRY(trusted_system_helper(roots, "sleep"));

  SpawnPlan command;
  command.program = systemd_run;
  command.args = systemd_run_arguments(id, limits, sleep);
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::null;
  command.stderr_mode = Stdio::null;
  Child anchor = TRY(Child::spawn(command).context("spawn systemd-run anchor; limits fail closed"));
  if (scope_spawned) *scope_spawned = true;

  std::string unit = cgroup_unit_name(id);
  auto dir = wait_for_scope_cgroup(roots, id, unit, identity, systemctl, kScopeWaitTimeout);
  // From the spawn onwards an anchor exists, so every failure return in this function must go
  // through cleanup_anchor_after_failure to kill and reap it.
  if (!dir) return cleanup_anchor_after_failure(anchor, std::move(dir).error().context("limits fail closed"));

  // The kernel offers memory.max only where the memory controller is enabled. Without the file the
  // limit would not be enforced, so creation fails.
  if (limits.memory_bytes && !path_exists(cat(*dir, "/memory.max"))) {
    return cleanup_anchor_after_failure(
        anchor, Error("systemd did not delegate the memory controller; limits fail closed", ErrorKind::not_found));
  }
  if (limits.pids && !path_exists(cat(*dir, "/pids.max"))) {
    return cleanup_anchor_after_failure(
        anchor, Error("systemd did not delegate the pids controller; limits fail closed", ErrorKind::not_found));
  }
  // Records the count at the start, so that oom_killed and stats report only later kills. An
  // unreadable counter starts from 0.
  uint64_t baseline = read_counter(cat(*dir, "/memory.events"), "oom_kill").value_or(0);
  return std::optional<Cgroup>(Cgroup(roots, std::move(dir).value(), identity, std::move(anchor), baseline));
}

bool Cgroup::anchor_present() const {
  MutexLock lock(anchor_->mutex);
  return anchor_->child.has_value();
}

Result<UniqueFd> Cgroup::open_procs() const {
  std::string file = cat(path_, "/cgroup.procs");
  return open_file(file, O_WRONLY).context(cat("open ", file));
}

Status Cgroup::release_anchor() const {
  MutexLock lock(anchor_->mutex);
  if (!anchor_->child) return ok();
  // If the release fails, the child stays in the slot and a later call can try again. The lock is
  // held throughout, so two copies cannot release the same child at once.
  TRY(release_anchor_child(*anchor_->child));
  anchor_->child.reset();
  return ok();
}

// The anchor has to go first: the kernel refuses to remove a cgroup directory that still has a
// process in it.
void Cgroup::cleanup() const {
  // Every caller is ending (a failed start-up, the end of a session, the
  // limit probe) and could do nothing more about a failure.
  (void)release_anchor();
  (void)::rmdir(path_.c_str());
}

Status Cgroup::signal_all_until(int sig, Deadline deadline) const {
  constexpr std::string_view stage = "validating live cgroup identity";
  TRY(deadline.check(stage));
  TRY(verify_recorded_cgroup_identity(roots_, identity_));
  // Checked a second time because the identity check itself takes time, and no signal should go
  // out once the deadline has passed.
  TRY(deadline.check(stage));
  return signal_cgroup_path_until(path_, sig, deadline);
}

Status Cgroup::kill_all_until(Deadline deadline) const {
  constexpr std::string_view stage = "validating live cgroup identity";
  TRY(deadline.check(stage));
  TRY(verify_recorded_cgroup_identity(roots_, identity_));
  TRY(deadline.check(stage));
  return kill_cgroup_path_until(roots_, path_, deadline);
}

Result<bool> Cgroup::populated() const { return populated(no_deadline()); }

Result<bool> Cgroup::populated(Deadline deadline) const {
  TRY(verify_recorded_cgroup_identity(roots_, identity_)
          .context("validate live cgroup identity before reading membership"));
  bool populated = TRY(cgroup_path_populated_until(path_, deadline).context("read live cgroup membership"));
  // The path could come to mean another cgroup while it is being read, so the answer counts only
  // if the identity holds both before and after.
  TRY(verify_recorded_cgroup_identity(roots_, identity_)
          .context("validate live cgroup identity after reading membership"));
  return populated;
}

Result<std::vector<uint32_t>> Cgroup::members(Deadline deadline) const {
  TRY(verify_recorded_cgroup_identity(roots_, identity_)
          .context("validate live cgroup identity before listing members"));
  // The set makes the resulting list ascending and free of duplicates.
  std::set<int32_t> pids = TRY(read_cgroup_pids_until(path_, deadline));
  return std::vector<uint32_t>(pids.begin(), pids.end());
}

bool Cgroup::oom_killed() const {
  auto count = read_counter(cat(path_, "/memory.events"), "oom_kill");
  return count && *count > oom_kill_baseline_;
}

CgroupStats Cgroup::stats() const {
  const uint64_t oom = read_counter(cat(path_, "/memory.events"), "oom_kill").value_or(0);
  auto number = [&](const char* name) { return read_number_file(cat(path_, "/", name)); };
  CgroupStats out;
  out.memory_current = number("memory.current");
  out.memory_peak = number("memory.peak");
  out.memory_swap_current = number("memory.swap.current");
  out.oom_kill_count = oom;
  // With a baseline of 2 and a count of 5 this gives 3. A count that could not be read is 0 and
  // gives 0 instead of wrapping below zero.
  out.oom_kill_count_since_start = oom > oom_kill_baseline_ ? oom - oom_kill_baseline_ : 0;
  // An identity or read failure leaves the field unset, so it is not mistaken for an empty cgroup.
  if (auto pop = populated()) out.populated = *pop;
  return out;
}

Status cleanup_recorded_cgroup(const ProcessRoots& roots, const Uuid& id, const std::string& path,
                               const std::optional<CgroupIdentity>& recorded, int sig,
                               std::chrono::milliseconds grace) {
  // Both additions are checked, since a huge grace could overflow the clock's range. A grace of
  // 5000 ms gives an overall deadline 7 seconds from now.
  auto at = checked_add(Deadline::Clock::now(), grace);
  if (at) at = checked_add(*at, std::chrono::seconds(2));
  if (!at) return Error("cgroup cleanup deadline overflow");
  return cleanup_recorded_cgroup_until(roots, id, path, recorded, sig, grace, Deadline(*at));
}

Status cleanup_recorded_cgroup_until(const ProcessRoots& roots, const Uuid& id, const std::string& path,
                                     const std::optional<CgroupIdentity>& recorded, int sig,
                                     std::chrono::milliseconds grace, Deadline deadline) {
  constexpr std::string_view validating = "validating recorded cgroup";
  TRY(deadline.check(validating));
  auto canonical = TRY(validate_recorded_cgroup(roots, id, path, recorded));
  // No directory means there is nothing left to empty, which is success, unless the deadline ran
  // out during validation; then the time-out is reported.
  if (!canonical) {
    if (deadline.passed()) return timed_out(validating);
    return ok();
  }
  TRY(deadline.check(validating));
  Deadline grace_deadline = deadline;
  if (sig != SIGKILL) {
    // The grace is counted from here, after validation, so time spent validating does not shorten
    // what the workload gets to exit.
    auto grace_at = checked_add(Deadline::Clock::now(), grace);
    if (!grace_at) return Error("cgroup cleanup grace deadline overflow");
    grace_deadline = Deadline(*grace_at);
  }
  // The identity was proved by the validation; the handle proves it again
  // before each look and each signal.
  Cgroup cgroup(roots, std::move(canonical).value(), *recorded, std::nullopt, 0);
  return cgroup.stop(sig, grace_deadline, deadline);
}

}  // namespace vorsa
