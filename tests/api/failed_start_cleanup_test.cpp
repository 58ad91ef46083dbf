#include "api/start/failed_start_cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/start/failed_start_inspection.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/process/process_tree.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/pid_reuse.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// The product gives start-up cleanup kStartupCleanupTimeout (2 s). These tests
// give it room, so that a loaded machine cannot fail them; expiry itself is
// tested with short deadlines.
CleanupDeadline roomy_deadline() { return CleanupDeadline::after(30s); }

std::optional<char> state_of(pid_t pid) {
  auto st = read_process_stat(pid);
  if (!st || !*st) return std::nullopt;
  return (*st)->state;
}

// The state of a pinned process; none once it is gone, even when its pid
// already names another process (tests elsewhere stop processes too).
std::optional<char> state_of(const PinnedProcess& p) {
  auto st = read_process_stat(p.pid);
  if (!st || !*st || (*st)->start_time_ticks != p.start_time_ticks) return std::nullopt;
  return (*st)->state;
}

TEST(StartupInspection, CapacityLeavesHeadroomAndHasACeiling) {
  EXPECT_EQ(*startup_descendant_capacity(1024, 100), 907u);
  EXPECT_EQ(*startup_descendant_capacity(100000, 10), 4096u);
  EXPECT_EQ(*startup_descendant_capacity(118, 100), 1u);
  for (auto [limit, open] : {std::pair<uint64_t, uint64_t>{110, 93}, {117, 100}, {10, 100}}) {
    auto r = startup_descendant_capacity(limit, open);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), cat("insufficient RLIMIT_NOFILE headroom for safe startup containment (", open,
                                         " descriptors open, soft limit ", limit, ")"));
  }
}

TEST(StartupInspection, SleepPollSucceedsWithTimeLeftAndFailsPastTheDeadline) {
  EXPECT_TRUE(CleanupDeadline::after(5s).sleep_poll("x"));
  auto late = CleanupDeadline::after(3ms).sleep_poll("polling something");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "timed out polling something");
}

TEST(StartupInspection, ReadsStatesAndPinsOnlyLiveProcesses) {
  auto deadline = roomy_deadline();
  test::Child child = test::Child::spawn({"/bin/sleep", "1000"});
  uint32_t pid = static_cast<uint32_t>(child.pid());
  auto pinned = open_startup_descendant(pid, deadline);
  ASSERT_TRUE(pinned && *pinned) << (pinned ? "" : pinned.error().to_string());
  EXPECT_EQ((*pinned)->start_time_ticks, *process_start_time_ticks(pid));
  EXPECT_FALSE(*pidfd_exited(**pinned, deadline));
  ASSERT_TRUE(test::wait_until([&] { return state_of(child.pid()) == 'S'; }));

  auto running = ensure_startup_worker_stopped(pid, (*pinned)->start_time_ticks, deadline);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().to_string(), cat("startup worker ", pid, " resumed during containment inspection"));
  ASSERT_TRUE(signal_startup_descendant(**pinned, SIGSTOP, deadline));
  ASSERT_TRUE(test::wait_until([&] { return state_of(child.pid()) == 'T'; }));
  EXPECT_TRUE(ensure_startup_worker_stopped(pid, (*pinned)->start_time_ticks, deadline));
  auto other = ensure_startup_worker_stopped(pid, (*pinned)->start_time_ticks + 1, deadline);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), cat("startup worker ", pid, " changed process identity"));

  // Killed but not reaped: exited for the pidfd, dead for /proc.
  ASSERT_TRUE(signal_startup_descendant(**pinned, SIGKILL, deadline));
  ASSERT_TRUE(test::wait_until([&] { return state_of(child.pid()) == 'Z'; }));
  EXPECT_TRUE(*pidfd_exited(**pinned, deadline));
  auto dead = ensure_startup_worker_stopped(pid, (*pinned)->start_time_ticks, deadline);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().to_string(), cat("startup worker ", pid, " exited before containment was confirmed"));

  // Reaped: gone for every reader, and signalling it is no error.
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(signal_startup_descendant(**pinned, SIGKILL, deadline));
  EXPECT_FALSE(*open_startup_descendant(pid, deadline));
  EXPECT_FALSE(*process_state_and_start_time(pid, deadline));
  auto gone = ensure_startup_worker_stopped(pid, 0, deadline);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), cat("startup worker ", pid, " disappeared before containment was confirmed"));
}

// A starting worker stand-in (a shell that forks a tree of looping shells
// and ignores SIGTERM) with its session.json. The test process adopts the
// orphans, so that it can end and reap every one of them.
class HardCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto paths = Paths::discover();
    ASSERT_TRUE(paths) << paths.error().to_string();
    paths_ = *paths;
    record_.id = Uuid::new_v4();
    record_.workspace = sandbox_.home();
    record_.tag = "default";
    record_.engine = "shell";
    record_.command = {"sh"};
    record_.cwd = sandbox_.home();
    record_.socket_path = paths_.socket(record_.id);
    record_.history_path = paths_.state_session(record_.id) + "/history.bin";
  }

  void TearDown() override {
    // Every process still below this one is killed and reaped (pinned
    // first, killed only when still below this process: a listed pid that
    // was freed meanwhile may belong to another test by now).
    (void)ProcessTree(static_cast<uint32_t>(::getpid()))
        .kill_until_empty(Deadline::after(1s), {.after_kill = reap_adopted_orphans});
  }

  // `child_prefix` runs first in each forked child (the worker itself
  // stays where it is, as a real worker stays outside its scope). The tree
  // is bash, which starts commands with fork; a tree that vforks has a test
  // of its own.
  void start_worker(const std::string& child_prefix = "") {
    start_script(cat("trap '' TERM; for i in 1 2; do bash -c '", child_prefix,
                     "trap \"\" TERM; while :; do sleep 0.1; done' & done; while :; do sleep 0.1; done"));
    ASSERT_TRUE(test::wait_until([&] {
      auto d = walk_descendants(pid_, DescendantWalk{});
      return d && d->size() >= 3;
    }));
  }

  // A bash script as the worker, with its record.
  void start_script(const std::string& script) {
    auto child = Child::spawn(SpawnPlan{"/usr/bin/bash", {"-c", script}});
    ASSERT_TRUE(child) << child.error().to_string();
    worker_ = std::move(*child);
    pid_ = static_cast<uint32_t>(worker_.pid());
    record_.worker_pid = pid_;
    write_record();
  }

  // A worker that exits at once (left unreaped).
  void start_exiting_worker() {
    auto child = Child::spawn(SpawnPlan{"/bin/true", {}});
    ASSERT_TRUE(child) << child.error().to_string();
    worker_ = std::move(*child);
    pid_ = static_cast<uint32_t>(worker_.pid());
    record_.worker_pid = pid_;
    write_record();
  }

  void write_record() {
    auto j = to_json_value(record_);
    ASSERT_TRUE(j);
    ASSERT_TRUE(atomic_write_json(paths_.record(record_.id), *j));
  }

  // Pidfds of the whole tree as it is now, the worker first.
  std::vector<UniqueFd> pin_tree() {
    std::vector<UniqueFd> fds;
    if (auto fd = pidfd_open(pid_)) fds.push_back(std::move(*fd));
    auto tree = walk_descendants(pid_, DescendantWalk{}).value();
    for (uint32_t p : tree) {
      if (auto fd = pidfd_open(p)) fds.push_back(std::move(*fd));
    }
    return fds;
  }

  // The cleanup failed with `why` after resuming the worker it had stopped,
  // which is left for the TERM rollback.
  void expect_resumed_for_rollback(const Status& done, const std::string& why) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(),
              "hard startup cleanup failed; resumed the pinned process tree for TERM rollback: " + why);
    EXPECT_FALSE(worker_.reaped());
    ASSERT_TRUE(test::wait_until([&] { return state_of(worker_.pid()) != 'T'; }));
  }

  test::Sandbox sandbox_;
  Paths paths_;
  SessionRecord record_;
  ProcessRoots roots_;
  Child worker_;
  uint32_t pid_ = 0;
};

TEST_F(HardCleanup, FreezesKillsAndProvesGoneAForkingTreeWithinTheDeadline) {
  start_worker();
  auto before = pin_tree();
  auto done = hard_cleanup_startup_child(roots_, worker_, pid_, paths_.record(record_.id), roomy_deadline());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(worker_.reaped());
  for (const auto& fd : before) EXPECT_NE(*pidfd_poll_events(fd.get()), 0);
}

TEST_F(HardCleanup, KillsATreeWhoseProcessWaitsInVforkForAChildStoppedBeforeItsExec) {
  // posix_spawn vforks; its child opens a FIFO (a file action) before its
  // exec and blocks there, so the spawning process waits in vfork ('D'),
  // where no stop signal reaches it until the child has moved on.
  const std::string fifo = sandbox_.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  start_script(cat("trap '' TERM; ", VORSA_TEST_HELPER, " spawn-blocked ", fifo, " & while :; do sleep 0.1; done"));
  ASSERT_TRUE(test::wait_until([&] {
    auto tree = walk_descendants(pid_, DescendantWalk{});
    if (!tree) return false;
    return std::any_of(tree->begin(), tree->end(), [](uint32_t p) { return state_of(static_cast<pid_t>(p)) == 'D'; });
  }));
  auto before = pin_tree();
  auto done = hard_cleanup_startup_child(roots_, worker_, pid_, paths_.record(record_.id), roomy_deadline());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(worker_.reaped());
  for (const auto& fd : before) EXPECT_NE(*pidfd_poll_events(fd.get()), 0);
}

TEST_F(HardCleanup, EmptiesTheRecordedCgroupOfALimitedSession) {
  if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  test::TestScope scope;
  roots_ = scope.roots;
  record_.id = scope.id;
  record_.socket_path = paths_.socket(record_.id);
  record_.history_path = paths_.state_session(record_.id) + "/history.bin";
  record_.limits.memory_bytes = 1 << 30;
  record_.containment_cgroup = scope.dir;
  record_.containment_cgroup_identity = scope.identity;
  start_worker(cat("echo $$ > ", scope.dir, "/cgroup.procs; "));
  ASSERT_TRUE(test::wait_until([&] { return test::cgroup_populated(scope.dir); }));
  auto done = hard_cleanup_startup_child(roots_, worker_, pid_, paths_.record(record_.id), roomy_deadline());
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(test::cgroup_populated(scope.dir));
}

TEST_F(HardCleanup, ALimitedSessionWithoutItsLocatorIsKilledButUnproven) {
  start_worker();
  record_.limits.pids = 64;
  write_record();
  auto done = hard_cleanup_startup_child(roots_, worker_, pid_, paths_.record(record_.id), roomy_deadline());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "limited startup had no recorded cgroup locator; local process tree was killed but complete "
            "containment cleanup is unproven");
  EXPECT_TRUE(worker_.reaped());
}

TEST_F(HardCleanup, NeverEmptiesARecordedCgroupWhoseIdentityWasNotRecorded) {
  // A cgroup that cannot be proved to be the session's own is not touched;
  // the worker is resumed for the TERM rollback instead of being killed.
  start_worker();
  record_.limits.memory_bytes = 1 << 30;
  record_.containment_cgroup = cat("/sys/fs/cgroup/vorsa-workload-", record_.id.to_string(), ".scope");
  write_record();
  auto done = hard_cleanup_startup_child(roots_, worker_, pid_, paths_.record(record_.id), roomy_deadline());
  expect_resumed_for_rollback(done,
                              "empty recorded startup cgroup: recorded cgroup has no boot/namespace/mount identity; "
                              "refusing legacy destructive recovery");
}

TEST_F(HardCleanup, RefusesARecordOfAnotherWorkerBeforeTouchingAnything) {
  start_worker();
  record_.worker_pid = pid_ + 1;
  write_record();
  auto done = hard_cleanup_startup_child(roots_, worker_, pid_, paths_.record(record_.id), roomy_deadline());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), cat("startup record no longer belongs to worker ", pid_));
  EXPECT_EQ(state_of(worker_.pid()).value_or('?') == 'T', false);
}

TEST_F(HardCleanup, ResumesTheStoppedWorkerWhenTheCleanupFails) {
  start_worker();
  // Room for one descendant only: the listing of the stopped tree fails.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto open = count_open_descriptors({"a", "b", "c"}, nullptr);
  ASSERT_TRUE(open);
  struct rlimit low = saved;
  low.rlim_cur = *open + kStartupDescriptorReserve + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto done = hard_cleanup_startup_child(roots_, worker_, pid_, paths_.record(record_.id), roomy_deadline());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  expect_resumed_for_rollback(done, "startup process tree exceeds safe descendant limit of 1");
}

TEST_F(HardCleanup, AWorkerThatExitedUnreapedFailsAfterItWasStoppedAndIsResumed) {
  start_exiting_worker();
  ASSERT_TRUE(test::wait_until([&] { return state_of(worker_.pid()) == 'Z'; }));
  auto done = hard_cleanup_startup_child(roots_, worker_, pid_, paths_.record(record_.id), roomy_deadline());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            cat("hard startup cleanup failed; resumed the pinned process tree for TERM rollback: startup worker ", pid_,
                " exited before containment was inspected"));
}

TEST_F(HardCleanup, NeverStopsAPidReusedBetweenListingAndPinning) {
  auto child = Child::spawn(
      SpawnPlan{"/bin/sh", {"-c", "sleep 1000 & echo $!; wait; exec sleep 1000"}, Stdio::inherit, Stdio::pipe});
  ASSERT_TRUE(child);
  worker_ = std::move(*child);
  pid_ = static_cast<uint32_t>(worker_.pid());
  std::string line;
  char c;
  while (::read(worker_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t member = std::stoi(line);
  auto deadline = roomy_deadline();
  auto worker = open_startup_descendant(pid_, deadline).value();
  ASSERT_TRUE(worker);
  ASSERT_TRUE(test::wait_until([&] {
    auto d = walk_descendants(pid_, DescendantWalk{});
    return d && *d == std::vector<uint32_t>{static_cast<uint32_t>(member)};
  }));
  std::vector<uint32_t> listed{static_cast<uint32_t>(member)};

  // The member ends and is reaped; the worker stops; a stranger takes the pid.
  // (Freed means: gone from /proc, or already another process's.)
  ASSERT_TRUE(test::kill_until_freed(member));
  ASSERT_TRUE(signal_startup_descendant(*worker, SIGSTOP, deadline));
  ASSERT_TRUE(test::wait_until([&] { return state_of(worker_.pid()) == 'T'; }));
  std::string why;
  auto stranger = test::child_at_pid(member, &why);
  if (!stranger) GTEST_SKIP() << "cannot create a process at a chosen pid: " << why;

  PinnedTree pinned;
  auto kept = stop_listed_startup_descendants(*worker, listed, 16, pinned, deadline);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(pinned.empty());
  EXPECT_NE(state_of(member), 'T');
}

TEST_F(HardCleanup, NeverTouchesThePidOfAWorkerThatWasAlreadyReaped) {
  // Once the worker is reaped its pid is free: whatever holds it now is a
  // stranger, and the cleanup must not stop, kill or report it as the
  // worker.
  start_exiting_worker();
  ASSERT_TRUE(worker_.wait());
  std::string why;
  auto stranger = test::child_at_pid(static_cast<pid_t>(pid_), &why);
  if (!stranger) GTEST_SKIP() << "cannot create a process at a chosen pid: " << why;
  auto stranger_fd = pidfd_open(stranger->pid());
  ASSERT_TRUE(stranger_fd);

  auto done = hard_cleanup_startup_child(roots_, worker_, pid_, paths_.record(record_.id), roomy_deadline());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), cat("startup worker ", pid_, " exited before containment preflight"));
  EXPECT_EQ(*pidfd_poll_events(stranger_fd->get()), 0);
  EXPECT_NE(state_of(stranger->pid()), 'T');
}

TEST_F(HardCleanup, ResumeLetsEveryPinnedProcessRunAgain) {
  start_worker();
  auto deadline = roomy_deadline();
  auto worker = open_startup_descendant(pid_, deadline).value();
  ASSERT_TRUE(worker);
  PinnedTree pinned;
  ASSERT_TRUE(signal_startup_descendant(*worker, SIGSTOP, deadline));
  auto tree = walk_descendants(pid_, DescendantWalk{}).value();
  for (uint32_t p : tree) {
    auto handle = open_startup_descendant(p, deadline).value();
    if (!handle) continue;
    ASSERT_TRUE(signal_startup_descendant(*handle, SIGSTOP, deadline));
    pinned.emplace(p, std::move(*handle));
  }
  ASSERT_FALSE(pinned.empty());
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& [p, h] : pinned) {
      auto s = state_of(h);
      if (s && *s != 'T' && *s != 'Z') return false;
    }
    return state_of(static_cast<pid_t>(pid_)) == 'T';
  }));

  ASSERT_TRUE(resume_stopped_startup_tree(*worker, pinned));
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& [p, h] : pinned) {
      if (state_of(h) == 'T') return false;
    }
    return state_of(static_cast<pid_t>(pid_)) != 'T';
  }));
}

}  // namespace
}  // namespace vorsa
