/*
 * Turns the text files of /proc, and a few system calls, into typed answers about processes and
 * the machine. Single files go through read_text_file into a parser, and parsers that take text
 * directly can be used without /proc. Since a process may end between two steps, the per-process
 * readers decide separately whether its absence is an empty result, an error or something to skip.
 * walk_descendants combines directory listings and children files into one breadth-first search,
 * under limits that its caller sets.
 */
#include "lib/sys/proc.hpp"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_set>

#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

namespace {

// The fields after the command name, the state being the first.
Result<std::vector<std::string_view>> stat_fields(std::string_view text, std::string_view path) {
  // For "7 (a) b) S 1 7 7" the last parenthesis is the one after b, so the fields start at S.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Error(cat("malformed ", path));
  return split_ascii_whitespace(text.substr(close + 1));
}

// An index is the field's number less 3: fields are numbered from 1, and the pid and the command
// name are cut off before the split, so 22 becomes 19.
constexpr size_t kStartTimeIndex = 19;  // field 22 of the line, counted from the state
constexpr size_t kFlagsIndex = 6;       // field 9
constexpr size_t kGroupIndex = 2;       // field 5
constexpr size_t kSessionIndex = 3;     // field 6

Result<uint64_t> start_time_field(const std::vector<std::string_view>& fields, std::string_view path) {
  if (fields.size() <= kStartTimeIndex) return Error(cat(path, " has no process start time"));
  return parse_u64(fields[kStartTimeIndex]).context(cat("parse process start time from ", path));
}

std::string proc_stat_file(int64_t pid) { return cat("/proc/", pid, "/stat"); }

// Opening the entry of a process that has gone gives ENOENT; reading a file opened before it went
// gives ESRCH.
bool vanished(const Error& e) { return e.is_os(ENOENT) || e.is_os(ESRCH); }

// An unset check passes; calling an empty std::function would throw.
Status run_check(const DescendantWalk& walk) { return walk.check ? walk.check() : ok(); }

// The children of every thread of `pid`, collected into `out`.
Status collect_children(uint32_t pid, const DescendantWalk& walk, std::unordered_set<uint32_t>& out) {
  std::string task_dir = cat("/proc/", pid, "/task");
  auto dir = DirListing::open(task_dir);
  if (!dir) {
    if (vanished(dir.error())) return ok();
    return std::move(dir).error().context(cat("read ", task_dir));
  }
  for (;;) {
    TRY(run_check(walk));
    auto entry = dir->next();
    if (!entry) {
      // In a lenient walk a listing that breaks off ends this process without error, and the
      // children found so far stay in `out`.
      if (walk.strict) return std::move(entry).error().context(cat("enumerate ", task_dir));
      return ok();
    }
    if (!*entry) return ok();
    auto tid = parse_u32(**entry, IntSign::allow_plus);
    // A name that is no number cannot be a thread, so even a strict walk passes over it.
    if (!tid) continue;
    std::string children_path = cat(task_dir, "/", *tid, "/children");
    auto text = read_text_file(children_path);
    if (!text) {
      // Only this thread has ended; the others may still list children.
      if (vanished(text.error())) continue;
      return std::move(text).error().context(cat("read ", children_path));
    }
    for (std::string_view token : split_ascii_whitespace(*text)) {
      TRY(run_check(walk));
      auto child = parse_u32(token);
      if (!child) {
        if (walk.strict) return std::move(child).error().context(cat("parse child pid from ", children_path));
        continue;
      }
      out.insert(*child);
    }
  }
}

}  // namespace

bool error_is_not_found(const Error& e) { return e.is_os(ENOENT) || e.kind() == ErrorKind::not_found; }

Result<std::string> read_text_file(const std::string& path) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY));
  // Read to the end without asking for a size first, since /proc files commonly report a size of
  // 0. No limit applies here.
  return read_to_end(fd.get());
}

// Returning true from the callback stops each() at the first match, so "A=1" followed by "A=2"
// gives "1". An entry "A=" gives an empty string, which differs from none. The value is copied out
// and outlives this object.
std::optional<std::string> ProcessEnviron::variable(std::string_view name) const {
  std::optional<std::string> found;
  each([&](std::string_view n, std::string_view v) {
    if (n == name) found.emplace(v);
    return found.has_value();
  });
  return found;
}

namespace {

Result<ProcessEnviron> read_environ_file(const std::string& path) {
  // Bounded: the kernel caps what an exec carries, but nothing of outside
  // input is read without a limit.
  constexpr size_t kMaxEnvironBytes = size_t{16} * 1024 * 1024;
  UniqueFd fd = TRY(open_file(path, O_RDONLY));
  return ProcessEnviron(TRY(read_to_end(fd.get(), kMaxEnvironBytes)));
}

}  // namespace

Result<ProcessEnviron> read_process_environ(int64_t pid) {
  const std::string dir = cat("/proc/", pid);
  auto env = read_environ_file(dir + "/environ");
  // Only ESRCH leads on to the threads; success or another error, such as EACCES, is the answer.
  if (env || !env.error().is_os(ESRCH)) return env;
  // The main thread has exited (pthread_exit), so its memory is no longer
  // its own, while other threads run on in the same memory: each of them
  // shows it.
  auto threads = list_dir(dir + "/task");
  // Without a thread list there is nothing else to try, so the first ESRCH stands. It is also
  // returned at the end when each thread tried has vanished.
  if (!threads) return env;
  for (const std::string& tid : *threads) {
    // The main thread's own file is the one that has just failed.
    if (tid == std::to_string(pid)) continue;
    auto through = read_environ_file(cat(dir, "/task/", tid, "/environ"));
    // The first thread that still exists settles it, whether with its text or with an error such
    // as EACCES.
    if (through || !vanished(through.error())) return through;
  }
  return env;
}

Result<ProcStat> parse_proc_stat(std::string_view text, std::string_view path) {
  auto fields = TRY(stat_fields(text, path));
  if (fields.empty()) return Error(cat(path, " has no process state"));
  ProcStat st;
  st.state = fields[0][0];
  // Must come before the other numbers: it fails unless there are at least 20 fields, and that is
  // what keeps the lower indexes below within range.
  st.start_time_ticks = TRY(start_time_field(fields, path));
  st.ppid = TRY(parse_u32(fields[1]).context(cat("parse parent pid from ", path)));
  st.flags = TRY(parse_u32(fields[kFlagsIndex]).context(cat("parse process flags from ", path)));
  st.pgrp = TRY(parse_u32(fields[kGroupIndex]).context(cat("parse process group from ", path)));
  st.session = TRY(parse_u32(fields[kSessionIndex]).context(cat("parse session from ", path)));
  return st;
}

Result<std::optional<ProcStat>> read_process_stat(int64_t pid) {
  std::string path = proc_stat_file(pid);
  auto text = read_text_file(path);
  if (!text) {
    if (vanished(text.error())) return std::optional<ProcStat>();
    return std::move(text).error().context(cat("read ", path));
  }
  // Only a missing file gives none; text that does not parse is an error.
  return std::optional<ProcStat>(TRY(parse_proc_stat(*text, path)));
}

Result<uint64_t> process_start_time_ticks(int64_t pid) {
  std::string path = proc_stat_file(pid);
  auto read = read_text_file(path);
  if (!read) {
    // A process reaped between the open and the read fails the read with
    // ESRCH: it has vanished all the same, and callers look for not-found.
    if (read.error().is_os(ESRCH)) return Error::os(ENOENT).context(cat("read ", path));
    return std::move(read).error().context(cat("read ", path));
  }
  std::string text = std::move(read).value();
  auto fields = TRY(stat_fields(text, path));
  // Goes straight to the one field, so a parent pid or flags value that does not parse cannot fail
  // this reader as it would parse_proc_stat.
  return start_time_field(fields, path);
}

Result<std::optional<std::chrono::nanoseconds>> process_age(int64_t pid) {
  using std::chrono::nanoseconds;
  const auto stat = TRY(read_process_stat(pid));
  if (!stat) return std::optional<nanoseconds>();
  const long hz = ::sysconf(_SC_CLK_TCK);
  // sysconf gives -1 on failure, and the rate is a divisor below.
  if (hz <= 0) return Error::last_os("read the clock tick rate");
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return Error::last_os("read the boot clock");
  const auto ticks = stat->start_time_ticks;
  const auto per_second = static_cast<uint64_t>(hz);
  // Whole seconds and the rest are converted apart: at 100 ticks a second, 12345 ticks are 123 s
  // and 45 * 1000000000 / 100 = 450000000 ns. Multiplying all the ticks at once would overflow 64
  // bits beyond about 18 billion ticks.
  const nanoseconds started =
      std::chrono::seconds(ticks / per_second) + nanoseconds((ticks % per_second) * 1000000000 / per_second);
  const nanoseconds since_boot = std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
  // A start time that lies after the clock reading gives an age of zero, never a negative one.
  return std::optional<nanoseconds>(std::max(nanoseconds::zero(), since_boot - started));
}

Result<bool> processes_share_memory(uint32_t a, uint32_t b) {
  long rc = ::syscall(SYS_kcmp, static_cast<pid_t>(a), static_cast<pid_t>(b), KCMP_VM, 0, 0);
  if (rc < 0) return Error::os(errno);
  // kcmp gives 0 for the same address space; its positive results are orderings or plain
  // inequality, and all of them mean not shared.
  return rc == 0;
}

Result<uint32_t> parse_runnable_tasks(std::string_view loadavg) {
  const auto fields = split_ascii_whitespace(loadavg);
  // In "0.52 0.48 0.40 3/812 90211" the field is "3/812" and the slash is at 1, so "3" is parsed.
  // Too few fields and a missing slash both end as npos and share one error.
  const size_t slash = fields.size() >= 4 ? fields[3].find('/') : std::string_view::npos;
  if (slash == std::string_view::npos) return Error("malformed /proc/loadavg");
  return parse_u32(fields[3].substr(0, slash)).context("malformed /proc/loadavg");
}

Result<uint32_t> runnable_tasks() {
  const std::string text = TRY(read_text_file("/proc/loadavg").context("read /proc/loadavg"));
  return parse_runnable_tasks(text);
}

Result<uint32_t> parse_last_pid(std::string_view loadavg) {
  const auto fields = split_ascii_whitespace(loadavg);
  if (fields.size() < 5) return Error("malformed /proc/loadavg");
  // In the same sample line this is 90211.
  return parse_u32(fields[4]).context("malformed /proc/loadavg");
}

Result<uint32_t> last_pid() {
  const std::string text = TRY(read_text_file("/proc/loadavg").context("read /proc/loadavg"));
  return parse_last_pid(text);
}

Result<uint32_t> pid_limit() {
  const std::string path = "/proc/sys/kernel/pid_max";
  const std::string text = TRY(read_text_file(path).context(cat("read ", path)));
  // The kernel ends the value with a newline, which is trimmed before the number is parsed.
  return parse_u32(trim_ascii_whitespace(text)).context(cat("parse ", path));
}

uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

Result<std::string> linux_boot_id() {
  std::string text = TRY(read_text_file("/proc/sys/kernel/random/boot_id").context("read Linux boot identity"));
  std::string_view id = trim_ascii_whitespace(text);
  if (id.empty()) return Error("Linux boot identity is empty");
  // `id` only views `text`, which ends with this function, so a string of its own is returned.
  return std::string(id);
}

// Processes are taken from the front of the queue and their children added at the back, so nearer
// generations come first; siblings come in no fixed order, as they pass through an unordered set.
// The tree can change during the walk, so the result is no snapshot of one moment.
Result<std::vector<uint32_t>> walk_descendants(uint32_t root, const DescendantWalk& walk) {
  std::deque<uint32_t> queue{root};
  std::unordered_set<uint32_t> seen{root};
  std::vector<uint32_t> result;
  while (!queue.empty()) {
    TRY(run_check(walk));
    uint32_t pid = queue.front();
    queue.pop_front();
    std::unordered_set<uint32_t> children;
    TRY(collect_children(pid, walk, children));
    TRY(run_check(walk));
    for (uint32_t child : children) {
      // `seen` starts with the root, so neither the root nor a pid met twice is listed or queued
      // again, which also keeps the walk from going in circles when pids are reused.
      if (!seen.insert(child).second) continue;
      // Tested before the push: with capacity 2, two descendants pass and the third new pid fails.
      // A caller that lowers `capacity` must set over_capacity too, since calling it empty throws.
      if (result.size() >= walk.capacity) return walk.over_capacity();
      result.push_back(child);
      queue.push_back(child);
    }
  }
  return result;
}

Result<size_t> count_open_descriptors(const FdCountTexts& texts, const std::function<Status()>& check) {
  auto dir = DirListing::open("/proc/self/fd");
  if (!dir) return std::move(dir).error().context(texts.open_context);
  size_t count = 0;
  for (;;) {
    // Runs before the end of the listing is known, so even an empty listing is checked once.
    if (check) TRY(check());
    auto entry = dir->next();
    if (!entry) return std::move(entry).error().context(texts.entry_context);
    if (!*entry) return count;
    // The builtin reports a sum that does not fit, where a plain increment would wrap to 0
    // unnoticed.
    if (__builtin_add_overflow(count, size_t{1}, &count)) return Error(texts.overflow);
  }
}

Result<uint64_t> soft_nofile_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Error::os(errno);
  // Braces allow no narrowing, so a limit type that could not fit would fail to compile.
  return uint64_t{rl.rlim_cur};
}

}  // namespace vorsa
