#include "lib/session/session_scan.hpp"

#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <unordered_set>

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

// How many looks at the pids handed out since the pass may follow it.
constexpr int kMaxFollowUps = 64;
// Rounds in a row that find no process of the session before the scan
// settles.
constexpr int kQuietRounds = 3;
// A longer run of new pids is looked at by a pass over /proc instead.
constexpr uint32_t kMaxPidRun = 4096;
// A round during which the scan was kept off its processor for longer than
// this may have let a short-lived process of the session come and go
// unseen: it does not count as quiet, up to this many such rounds (past
// them the scan takes what it sees, as on an idle machine).
constexpr std::chrono::microseconds kMaxOffProcessor{1000};
constexpr int kMaxKeptOffRounds = 128;

// How long the calling thread spent off its processor (waiting to run)
// between two calls: the wall time less the thread's own CPU time, both
// of which count the time spent in the kernel. A clock that cannot be read
// reads as zero, and so as no time off.
class OffProcessorClock {
 public:
  std::chrono::nanoseconds since_last() {
    const Times t = now();
    const auto wall = t.wall - last_.wall;
    const auto cpu = t.cpu - last_.cpu;
    last_ = t;
    return wall > cpu ? wall - cpu : std::chrono::nanoseconds(0);
  }

 private:
  struct Times {
    std::chrono::nanoseconds wall;
    std::chrono::nanoseconds cpu;
  };
  static std::chrono::nanoseconds read(clockid_t clock) {
    timespec ts{};
    (void)::clock_gettime(clock, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  static Times now() { return {read(CLOCK_MONOTONIC), read(CLOCK_THREAD_CPUTIME_ID)}; }
  Times last_ = now();
};

// Whether /proc numbers processes as this process's pid namespace does,
// in which last_pid() counts.
bool proc_numbers_ours() {
  char buf[32];
  const ssize_t n = ::readlink("/proc/self", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  auto pid = parse_u32(std::string_view(buf, static_cast<size_t>(n)));
  return pid && *pid == own_pid();
}

std::optional<std::string> read_status(uint32_t pid, bool& gone) {
  auto text = read_text_file(cat("/proc/", pid, "/status"));
  if (text) return std::move(*text);
  gone = error_is_not_found(text.error()) || text.error().is_os(ESRCH);
  return std::nullopt;
}

class Scanner {
 public:
  Scanner(const Uuid& id, const SessionTraces& traces)
      : id_(id), traces_(traces), user_(traces.user.value_or(::geteuid())) {}

  // One pass over the listing of /proc.
  Status pass() {
    DirListing proc = TRY(DirListing::open("/proc").context("list /proc"));
    while (auto name = TRY(proc.next().context("list /proc"))) {
      auto pid = parse_u32(*name);
      if (pid && *pid != 0) look(*pid, true);
    }
    return ok();
  }

  // The pids handed out after `from` up to `to`, wrapping past `limit`,
  // newest first: a short-lived process of the session (one of a chain of
  // forkers) is likeliest still there to be read among the newest.
  void look_at_run(uint32_t from, uint32_t to, uint32_t limit) {
    for (uint32_t pid = to; pid != from;) {
      look(pid, false);
      if (pid > 1) {
        --pid;
      } else if (from == 0) {
        break;
      } else {
        pid = limit - 1;
      }
    }
  }

  SessionIdentityScan take() { return std::move(scan_); }
  // How many processes of the session were found so far.
  size_t found() const { return found_.size(); }
  void unsettled() { scan_.unsettled = true; }

 private:
  // `listed`: /proc listed it, so it is a process; a pid looked at by
  // number may be a thread's, whose process is looked at by its own pid.
  void look(uint32_t pid, bool listed) {
    if (found_.contains(pid)) return;
    std::optional<std::string> status;
    bool gone = false;
    if (!listed) {
      status = read_status(pid, gone);
      if (gone) return;
      if (status) {
        const StatusIds ids = parse_status_ids(*status);
        if (ids.tgid && *ids.tgid != pid) return;
      }
    }
    auto env = read_process_environ(pid);
    if (env && session_in(*env) == id_ && of_user(pid, status)) return add(scan_.carriers, pid);
    if (traces_.workload_group && in_group(pid, *traces_.workload_group)) return add(scan_.in_workload_group, pid);
    if (env) return;
    // Gone meanwhile: nothing of anyone's. Unreadable: it may carry the
    // identity when it is the session user's.
    if (error_is_not_found(env.error()) || env.error().is_os(ESRCH)) return;
    if (unreadable_may_be_sessions(look_at_unreadable(pid), user_, traces_.earliest_start_ticks))
      add(scan_.unreadable, pid);
  }

  // Whether `pid` runs as the session's user; a doubt answers yes.
  bool of_user(uint32_t pid, std::optional<std::string>& status) {
    bool gone = false;
    if (!status) status = read_status(pid, gone);
    if (gone) return false;
    if (!status) return true;
    const std::optional<uint32_t> uid = parse_status_ids(*status).real_uid;
    return !uid || *uid == user_;
  }

  void add(std::vector<uint32_t>& to, uint32_t pid) {
    if (found_.insert(pid).second) to.push_back(pid);
  }

  const Uuid& id_;
  const SessionTraces& traces_;
  uint32_t user_;
  SessionIdentityScan scan_;
  std::unordered_set<uint32_t> found_;
};

}  // namespace

Result<SessionIdentityScan> scan_session_identity(const Uuid& id, const SessionTraces& traces) {
  Scanner scanner(id, traces);
  auto before = last_pid();
  TRY(scanner.pass());
  auto limit = pid_limit();
  if (!before || !limit) {
    scanner.unsettled();
    return scanner.take();
  }
  const bool by_number = proc_numbers_ours();
  // The pids handed out up to `older` were looked at twice since, those up
  // to `newer` at least once; what was handed out after may be missed.
  uint32_t older = *before;
  uint32_t newer = *before;
  int quiet = 0;     // rounds in a row that found no process of the session
  int kept_off = 0;  // rounds that do not count, the scan kept off its processor
  OffProcessorClock off_processor;
  for (int round = 0; round - kept_off < kMaxFollowUps; ++round) {
    auto now = last_pid();
    if (!now) break;
    if (*now == older) return scanner.take();
    const size_t found = scanner.found();
    const bool numbered = by_number && older < *limit && *now < *limit;
    const uint32_t run = *now >= older ? *now - older : *limit - older + *now;
    if (numbered && run <= kMaxPidRun)
      scanner.look_at_run(older, *now, *limit);
    else
      TRY(scanner.pass());
    // Other processes may go on starting as long as they like: only a
    // process of the session among the newest pids keeps the scan going (a
    // chain of forkers always has its newest member there). Past the first
    // round, every pid of the pass's time has been looked at twice; three
    // quiet rounds in a row, each run without being kept off the
    // processor, so that a busy machine does not hide such a chain.
    const bool counts = off_processor.since_last() <= kMaxOffProcessor || kept_off >= kMaxKeptOffRounds;
    if (!counts) ++kept_off;
    if (scanner.found() != found) {
      quiet = 0;
    } else if (counts) {
      ++quiet;
    }
    if (round > 0 && quiet >= kQuietRounds) return scanner.take();
    older = newer;
    newer = *now;
  }
  scanner.unsettled();
  return scanner.take();
}

bool unreadable_may_be_sessions(const UnreadableProcess& p, uint32_t user,
                                std::optional<uint64_t> earliest_start_ticks) {
  if (p.gone) return false;
  if (p.stat) {
    if (proc_flags_kernel_thread(p.stat->flags) || p.stat->ppid == 0) return false;
    // Ticks since boot on both sides: a process of the session forked from
    // the worker or a descendant of it, so it started no earlier.
    if (earliest_start_ticks && p.stat->start_time_ticks < *earliest_start_ticks) return false;
  }
  if (!p.status) return true;
  const std::optional<uint32_t> uid = parse_status_ids(*p.status).real_uid;
  return !uid || *uid == user;
}

StatusIds parse_status_ids(std::string_view status) {
  StatusIds ids;
  for (std::string_view line : text_lines(status)) {
    if (line.starts_with("Uid:")) {
      const auto words = split_ascii_whitespace(line.substr(4));
      if (!words.empty())
        if (auto uid = parse_u32(words.front())) ids.real_uid = *uid;
    } else if (line.starts_with("Tgid:")) {
      if (auto tgid = parse_u32(trim_ascii_whitespace(line.substr(5)))) ids.tgid = *tgid;
    }
  }
  return ids;
}

}  // namespace vorsa
