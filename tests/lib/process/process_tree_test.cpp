#include "lib/process/process_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"
#include "support/pid_reuse.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

bool exited(int pidfd) {
  auto events = pidfd_poll_events(pidfd);
  return events && *events != 0;
}

// A stand-in for the worker: a child subreaper that reaps whatever ends
// below it (unless `reap` is false) and runs `start` once in a child of its
// own. A pid written to `report` by the tree is read back by the test.
struct StandIn {
  int report[2] = {-1, -1};
  test::Child root;

  StandIn(const std::function<void(int report_fd)>& start, bool reap = true) {
    if (::pipe2(report, O_CLOEXEC) != 0) std::abort();
    int out = report[1];
    root = test::Child::fork([start, out, reap] {
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      pid_t first = ::fork();
      if (first == 0) {
        start(out);
        ::_exit(0);
      }
      for (;;) {
        if (!reap) {
          ::pause();
          continue;
        }
        int status;
        if (::waitpid(-1, &status, 0) < 0 && errno == ECHILD) ::usleep(5000);
      }
      return 0;
    });
    ::close(report[1]);
  }
  ~StandIn() { ::close(report[0]); }

  uint32_t root_pid() const { return static_cast<uint32_t>(root.pid()); }
  pid_t read_pid() {
    pid_t pid = 0;
    if (::read(report[0], &pid, sizeof pid) != sizeof pid) return -1;
    return pid;
  }
};

// Ignores SIGHUP and SIGTERM and waits for ever.
[[noreturn]] void stubborn(int report_fd) {
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  pid_t me = ::getpid();
  (void)!::write(report_fd, &me, sizeof me);
  for (;;) ::pause();
}

TEST(DescendantTree, AnEmptyTreeListsNothingAndIsKilledAtOnce) {
  test::Child leaf = test::Child::spawn({"/bin/sleep", "1000"});
  uint32_t root = static_cast<uint32_t>(leaf.pid());
  auto pids = descendant_pids(root);
  ASSERT_TRUE(pids) << pids.error().to_string();
  EXPECT_TRUE(pids->empty());
  auto count = signal_descendants(root, SIGTERM);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_TRUE(ProcessTree(root).kill_until_empty(Deadline::after(2s)));
  // A root that is gone has no tree either.
  EXPECT_TRUE(descendant_pids(4194304 + 1)->empty());
}

TEST(DescendantTree, FindsKillsAndProvesGoneADoubleForkedChildThatIgnoresHupAndTerm) {
  StandIn worker([](int out) {
    if (::fork() == 0) stubborn(out);  // the grandchild outlives its parent
  });
  pid_t orphan = worker.read_pid();
  ASSERT_GT(orphan, 0);
  auto pin = pidfd_open(orphan);
  ASSERT_TRUE(pin);
  // Its parent exits and the stand-in adopts it.
  ASSERT_TRUE(test::wait_until([&] {
    auto pids = descendant_pids(worker.root_pid());
    return pids && *pids == std::vector<uint32_t>{static_cast<uint32_t>(orphan)};
  }));

  auto termed = signal_descendants(worker.root_pid(), SIGTERM);
  ASSERT_TRUE(termed) << termed.error().to_string();
  EXPECT_EQ(*termed, 1u);
  auto stat = read_process_stat(orphan);
  ASSERT_TRUE(stat && *stat);
  EXPECT_FALSE(proc_state_dead((*stat)->state));

  // The product bound (2 s) is no timing assertion: a loaded machine gets room.
  auto killed = ProcessTree(worker.root_pid()).kill_until_empty(Deadline::after(30s));
  ASSERT_TRUE(killed) << killed.error().to_string();
  EXPECT_TRUE(exited(pin->get()));
  EXPECT_TRUE(descendant_pids(worker.root_pid())->empty());
}

TEST(DescendantTree, FindsAChildForkedFromASecondThread) {
  test::Child child;
  std::thread([&] { child = test::Child::spawn({"/bin/sleep", "1000"}); }).join();
  auto pids = descendant_pids(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(pids) << pids.error().to_string();
  EXPECT_TRUE(contains(*pids, static_cast<uint32_t>(child.pid())));
}

TEST(DescendantTree, UnreapedMembersKeepTheKillLoopGoingUntilItTimesOut) {
  // The zombie is handed to this process when the stand-in ends, to be
  // reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  StandIn worker(stubborn, /*reap=*/false);
  pid_t child = worker.read_pid();
  ASSERT_GT(child, 0);
  // Wait for the launcher child to become the only listed zombie-to-be.
  ASSERT_TRUE(
      test::wait_until([&] { return contains(*descendant_pids(worker.root_pid()), static_cast<uint32_t>(child)); }));
  auto killed = ProcessTree(worker.root_pid()).kill_until_empty(Deadline::after(2s));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().to_string(), "timed out killing contained workload descendants");
  worker.root.kill(SIGKILL);
  worker.root.wait();
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST(DescendantTree, NeverSignalsAPidReusedBetweenListingAndSignalling) {
  StandIn worker(stubborn);
  pid_t member = worker.read_pid();
  ASSERT_GT(member, 0);
  ASSERT_TRUE(
      test::wait_until([&] { return contains(*descendant_pids(worker.root_pid()), static_cast<uint32_t>(member)); }));
  auto listed = *descendant_pids(worker.root_pid());

  // The member ends and is reaped; an unrelated process takes its pid.
  // (Freed means: gone from /proc, or already another process's.)
  ASSERT_TRUE(test::kill_until_freed(member));
  std::string why;
  auto stranger = test::child_at_pid(member, &why);
  if (!stranger) GTEST_SKIP() << "cannot create a process at a chosen pid: " << why;
  auto stranger_fd = pidfd_open(stranger->pid());
  ASSERT_TRUE(stranger_fd);

  auto count = signal_listed_descendants(worker.root_pid(), listed, SIGKILL);
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, 0u);
  EXPECT_FALSE(exited(stranger_fd->get()));
}

}  // namespace
}  // namespace vorsa
