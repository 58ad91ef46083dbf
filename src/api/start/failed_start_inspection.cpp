/*
 * Pins, signals and inspects the processes of a failed start, testing one shared deadline at each
 * step under a stage name. The listing of descendants rests on a stopped worker: its identity and
 * state are proved before and after the walk, and a failure of either proof discards the list.
 * Nothing is cached, so an answer describes only the moment of its call.
 */
#include "api/start/failed_start_inspection.hpp"

#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

constexpr std::string_view kOpening = "opening startup process handle";
constexpr std::string_view kSignalling = "signalling startup process tree";
constexpr std::string_view kPolling = "polling startup process handles";
constexpr std::string_view kReading = "reading startup process state";
constexpr std::string_view kScanning = "scanning startup process tree";

}  // namespace

Status CleanupDeadline::check(std::string_view stage) const { return at_.check(stage); }

Status CleanupDeadline::sleep_poll(std::string_view stage) const { return at_.sleep_poll(stage, kCleanupPollInterval); }

Result<std::optional<PinnedProcess>> open_startup_descendant(uint32_t pid, const CleanupDeadline& deadline) {
  TRY(deadline.check(kOpening));
  auto pinned = TRY(PinnedProcess::pin(pid));
  TRY(deadline.check(kOpening));
  return pinned;
}

Status signal_startup_descendant(const PinnedProcess& process, int sig, const CleanupDeadline& deadline) {
  TRY(deadline.check(kSignalling));
  TRY(process.signal(sig).context(cat("signal descendant ", process.pid)));
  // A timeout here does not mean that the signal was not sent: it may already have been delivered
  // when the deadline is found passed.
  return deadline.check(kSignalling);
}

Result<bool> pidfd_exited(const PinnedProcess& process, const CleanupDeadline& deadline) {
  TRY(deadline.check(kPolling));
  return process.exited().context("poll descendant pidfd");
}

Result<std::optional<ProcStat>> process_state_and_start_time(uint32_t pid, const CleanupDeadline& deadline) {
  TRY(deadline.check(kReading));
  auto st = TRY(read_process_stat(pid));
  TRY(deadline.check(kReading));
  return st;
}

Status ensure_startup_worker_stopped(uint32_t pid, uint64_t start_ticks, const CleanupDeadline& deadline) {
  auto st = TRY(process_state_and_start_time(pid, deadline));
  if (!st) return Error(cat("startup worker ", pid, " disappeared before containment was confirmed"));
  // Compared before the state, so that an unrelated process that took over the pid is not accepted
  // merely because it is stopped.
  if (st->start_time_ticks != start_ticks) return Error(cat("startup worker ", pid, " changed process identity"));
  if (proc_state_stopped(st->state)) return ok();
  if (proc_state_dead(st->state)) return Error(cat("startup worker ", pid, " exited before containment was confirmed"));
  return Error(cat("startup worker ", pid, " resumed during containment inspection"));
}

Result<std::vector<uint32_t>> startup_descendant_pids(uint32_t pid, uint64_t start_ticks, size_t capacity,
                                                      const CleanupDeadline& deadline) {
  TRY(deadline.check(kScanning));
  TRY(ensure_startup_worker_stopped(pid, start_ticks, deadline));
  DescendantWalk walk;
  walk.strict = true;
  walk.check = [&] { return deadline.check(kScanning); };
  walk.capacity = capacity;
  walk.over_capacity = [&] { return Error(cat("startup process tree exceeds safe descendant limit of ", capacity)); };
  auto pids = TRY(walk_descendants(pid, walk));
  // A worker that resumed during the walk could have forked after its children were read, so the
  // list is returned only if it is stopped now as well.
  TRY(ensure_startup_worker_stopped(pid, start_ticks, deadline));
  return pids;
}

Result<size_t> startup_descendant_capacity(uint64_t soft_limit, uint64_t open_descriptors) {
  // Both values are unsigned: without the comparison, 20 open descriptors under a limit of 10
  // would wrap to a huge number instead of giving 0.
  uint64_t headroom = soft_limit > open_descriptors ? soft_limit - open_descriptors : 0;
  if (headroom <= kStartupDescriptorReserve) {
    return Error(cat("insufficient RLIMIT_NOFILE headroom for safe startup containment (", open_descriptors,
                     " descriptors open, soft limit ", soft_limit, ")"));
  }
  // At least 1 after the check above: a limit of 1024 with 24 open gives 1000 - 17 = 983, while
  // 8192 with 100 open is capped at 4096.
  return static_cast<size_t>(std::min<uint64_t>(headroom - kStartupDescriptorReserve, kMaxStartupDescendants));
}

}  // namespace vorsa
