// Readers of /proc: a process's state and start time, the boot id, the
// descendants of a process, the descriptors open in this process.
//
// Every reader treats /proc as untrusted text: fields are taken after the
// last ')' of a stat line (a command name may hold spaces and parentheses)
// and numbers go through the strict integer parser.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace vorsa {

// True when the error's root cause is "no such file" (a /proc entry or a
// cgroup file that has gone).
bool error_is_not_found(const Error& e);

// The whole text of a small file; the plain OS error on failure.
Result<std::string> read_text_file(const std::string& path);

// A process's environment as /proc/<pid>/environ shows it: the entries the
// kernel kept from its exec, NUL-separated. What the process set or unset
// since does not show.
class ProcessEnviron {
 public:
  explicit ProcessEnviron(std::string text) : text_(std::move(text)) {}

  // Calls `fn(name, value)` for each entry that has a "=", in order, until
  // it returns true.
  template <typename Fn>
  void each(Fn&& fn) const {
    std::string_view rest = text_;
    while (!rest.empty()) {
      const size_t end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const size_t eq = entry.find('=');
      if (eq != std::string_view::npos && fn(entry.substr(0, eq), entry.substr(eq + 1))) return;
    }
  }

  // The first entry of `name`, the one getenv gives the process.
  std::optional<std::string> variable(std::string_view name) const;

 private:
  std::string text_;
};

// An error when the file cannot be read: not found or ESRCH when the
// process has gone, EACCES when it is not ours to read. A process whose
// main thread has exited while other threads run (its own environ file
// then fails with ESRCH) is read through one of those threads.
Result<ProcessEnviron> read_process_environ(int64_t pid);

// State character and start time (field 22, clock ticks since boot) of a
// stat line. `path` names the file in messages: "malformed <path>",
// "<path> has no process state", "<path> has no process start time".
struct ProcStat {
  char state = 0;
  uint64_t start_time_ticks = 0;
  uint32_t ppid = 0;   // field 4: "parse parent pid from <path>" when it is no pid
  uint32_t flags = 0;  // field 9, the kernel's PF_* flags: "parse process flags from <path>"
  // Fields 5 and 6: its process group and session ("parse process group
  // from <path>", "parse session from <path>").
  uint32_t pgrp = 0;
  uint32_t session = 0;
};
Result<ProcStat> parse_proc_stat(std::string_view text, std::string_view path);
// A kernel thread (PF_KTHREAD): it runs no program and has no environment.
inline bool proc_flags_kernel_thread(uint32_t flags) { return (flags & 0x00200000u) != 0; }
// Stopped: 'T' or 't'. Dead: 'X', 'x' or 'Z'.
inline bool proc_state_stopped(char s) { return s == 'T' || s == 't'; }
inline bool proc_state_dead(char s) { return s == 'X' || s == 'x' || s == 'Z'; }

// /proc/<pid>/stat: state and start time; none when the file is gone.
// A read failure has the context "read <path>".
Result<std::optional<ProcStat>> read_process_stat(int64_t pid);

// The start time of a process in clock ticks. A vanished process gives an
// error whose root cause is not-found, under the context "read <path>".
Result<uint64_t> process_start_time_ticks(int64_t pid);

// How long ago the process with `pid` started: now on the boot clock
// (CLOCK_BOOTTIME, which counts time suspended, as the start times of /proc
// do) less its start time. None when no process has the pid.
Result<std::optional<std::chrono::nanoseconds>> process_age(int64_t pid);

// Whether two processes run in one address space (kcmp KCMP_VM): so do a
// parent blocked in vfork and its child until that child execs or exits.
// The pids must be pinned by the caller; the plain OS error otherwise
// (ESRCH for a vanished one, ENOSYS without kcmp).
Result<bool> processes_share_memory(uint32_t a, uint32_t b);

// The number of tasks running or ready to run on the machine at this moment
// (the fourth field of /proc/loadavg, "<runnable>/<total>"; the caller is
// one of them). The parser's errors say "malformed /proc/loadavg".
Result<uint32_t> parse_runnable_tasks(std::string_view loadavg);
Result<uint32_t> runnable_tasks();

// The pid last handed out in this process's pid namespace (the fifth
// field of /proc/loadavg): pids are handed out in rising order, from the
// bottom again past pid_limit(). The parser says "malformed /proc/loadavg".
Result<uint32_t> parse_last_pid(std::string_view loadavg);
Result<uint32_t> last_pid();
// /proc/sys/kernel/pid_max: no pid reaches it.
Result<uint32_t> pid_limit();

// /proc/sys/kernel/random/boot_id, trimmed.
Result<std::string> linux_boot_id();

// getpid(2) as the unsigned pid that records and containment take.
uint32_t own_pid();

// Walks the descendants of `root` breadth first through
// /proc/<pid>/task/<tid>/children of every thread, the root itself not
// listed, each pid once. Processes and threads that vanish on the way are
// skipped; other read failures end the walk with "read <path>".
struct DescendantWalk {
  // Strict walks fail on a task entry that cannot be read ("enumerate
  // <task dir>") and on a children token that is no pid ("parse child pid
  // from <path>"); lenient walks skip both.
  bool strict = false;
  // Run before each step (a deadline check); its error ends the walk.
  std::function<Status()> check;
  // More than `capacity` descendants fail with over_capacity().
  size_t capacity = SIZE_MAX;
  std::function<Error()> over_capacity;
};
Result<std::vector<uint32_t>> walk_descendants(uint32_t root, const DescendantWalk& walk);

// Counts the entries of /proc/self/fd (the listing's own descriptor
// included). `check` runs before each entry. The texts name the caller's
// purpose in the three failures.
struct FdCountTexts {
  const char* open_context;   // listing failed to open
  const char* entry_context;  // an entry could not be read
  const char* overflow;       // the count does not fit
};
Result<size_t> count_open_descriptors(const FdCountTexts& texts, const std::function<Status()>& check);

// The soft RLIMIT_NOFILE limit (RLIM_INFINITY as the largest value).
Result<uint64_t> soft_nofile_limit();

}  // namespace vorsa
