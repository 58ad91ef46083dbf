#include "lib/session/session_scan.hpp"

#include <unistd.h>

#include <cerrno>

#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "lib/session/session_discovery.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/pidfd.hpp"

namespace vorsa {

namespace {

// What /proc shows of `pid`, whose environment could not be read.
UnreadableProcess look_at_unreadable(uint32_t pid) {
  UnreadableProcess p;
  if (auto stat = read_process_stat(pid)) {
    if (!*stat)
      p.gone = true;
    else
      p.stat = **stat;
  }
  auto status = read_text_file(cat("/proc/", pid, "/status"));
  if (status)
    p.status = std::move(*status);
  else if (error_is_not_found(status.error()))
    p.gone = true;
  // A zombie's environment is unreadable to its own user (the kernel shows
  // its files as root's once its memory is gone), but it runs nothing.
  if (!process_alive(pid)) p.gone = true;
  return p;
}

// Whether `pid` is in the session or process group `group` and has not
// exited.
bool in_group(uint32_t pid, uint32_t group) {
  if (pid == group) return false;  // the workload itself is judged by its identity
  auto stat = read_process_stat(pid);
  if (!stat || !*stat) return false;
  if ((*stat)->session != group && (*stat)->pgrp != group) return false;
  // A zombie runs nothing; a leader whose other threads still run shows
  // its state as dead too, so the pidfd decides.
  return !proc_state_dead((*stat)->state) || process_alive(pid);
}

}  // namespace

Result<SessionIdentityScan> scan_session_identity(const Uuid& id, const SessionTraces& traces) {
  SessionIdentityScan scan;
  DirListing proc = TRY(DirListing::open("/proc").context("list /proc"));
  while (auto name = TRY(proc.next().context("list /proc"))) {
    auto pid = parse_u32(*name);
    if (!pid || *pid == 0) continue;
    auto env = read_process_environ(*pid);
    if (env && session_in(*env) == id) {
      scan.carriers.push_back(*pid);
      continue;
    }
    if (traces.workload_group && in_group(*pid, *traces.workload_group)) {
      scan.in_workload_group.push_back(*pid);
      continue;
    }
    if (env) continue;
    // Gone meanwhile: nothing of anyone's. Unreadable: it may carry the
    // identity when it is this user's.
    if (error_is_not_found(env.error()) || env.error().is_os(ESRCH)) continue;
    if (unreadable_may_be_sessions(look_at_unreadable(*pid), ::getuid(), ::geteuid(), traces.earliest_start_ticks))
      scan.unreadable.push_back(*pid);
  }
  return scan;
}

bool unreadable_may_be_sessions(const UnreadableProcess& p, uint32_t ruid, uint32_t euid,
                                std::optional<uint64_t> earliest_start_ticks) {
  if (p.gone) return false;
  if (p.stat) {
    if (proc_flags_kernel_thread(p.stat->flags) || p.stat->ppid == 0) return false;
    // Ticks since boot on both sides: a process of the session forked from
    // the worker or a descendant of it, so it started no earlier.
    if (earliest_start_ticks && p.stat->start_time_ticks < *earliest_start_ticks) return false;
  }
  if (!p.status) return true;
  for (std::string_view line : text_lines(*p.status)) {
    if (!line.starts_with("Uid:")) continue;
    for (std::string_view word : split_ascii_whitespace(line.substr(4))) {
      auto uid = parse_u32(word);
      if (!uid || *uid == ruid || *uid == euid) return true;
    }
    return false;
  }
  return true;
}

}  // namespace vorsa
