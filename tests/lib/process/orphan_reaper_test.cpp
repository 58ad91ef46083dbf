#include "lib/process/process_tree.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace vorsa {
namespace {

pid_t fork_exiting(int code) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(code);
  return pid;
}

// Blocks until `pid` has exited, leaving it to be reaped.
void await_exit(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

bool still_waitable(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Exited children other than the leader are reaped; the leader never is,
// whether it runs, exited after them, or exited first (which ends the round:
// its waiter reaps it next).
TEST(OrphanReaper, ReapsExitedChildrenButNeverTheLeader) {
  struct Case {
    const char* name;
    bool leader_first;
    bool leader_exits;
    size_t reaped;
  };
  const Case cases[] = {
      {"leader running", true, false, 3},
      {"leader exited after the orphans", false, true, 3},
      {"leader exited before the orphans", true, true, 0},
  };
  for (const auto& c : cases) {
    int leader_pipe[2];
    ASSERT_EQ(::pipe(leader_pipe), 0);
    auto fork_leader = [&] {
      pid_t pid = ::fork();
      if (pid == 0) {
        char b;
        ::close(leader_pipe[1]);
        if (!c.leader_exits) (void)!::read(leader_pipe[0], &b, 1);  // runs until the pipe closes
        ::_exit(7);
      }
      return pid;
    };
    pid_t leader = c.leader_first ? fork_leader() : -1;
    std::vector<pid_t> orphans;
    for (int i = 0; i < 3; ++i) orphans.push_back(fork_exiting(i));
    if (!c.leader_first) leader = fork_leader();
    for (pid_t p : orphans) await_exit(p);
    if (c.leader_exits) await_exit(leader);

    auto reaped = reap_adopted_orphans_except(leader);
    ASSERT_TRUE(reaped) << c.name;
    EXPECT_EQ(*reaped, c.reaped) << c.name;
    EXPECT_EQ(still_waitable(leader), c.leader_exits) << c.name;

    ::close(leader_pipe[1]);
    ::close(leader_pipe[0]);
    ASSERT_EQ(::waitpid(leader, nullptr, 0), leader) << c.name;  // the leader's status was kept for its waiter
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }
  auto none = reap_adopted_orphans_except(1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);  // no children at all
}

// With no child to spare, every exited child is reaped, a running one is
// left alone.
TEST(OrphanReaper, ReapsEveryExitedChildWhenNoneIsSpared) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t running = ::fork();
  if (running == 0) {
    char b;
    ::close(pipe_fds[1]);
    (void)!::read(pipe_fds[0], &b, 1);
    ::_exit(0);
  }
  std::vector<pid_t> exited;
  for (int i = 0; i < 3; ++i) exited.push_back(fork_exiting(i));
  for (pid_t p : exited) await_exit(p);

  ASSERT_TRUE(reap_adopted_orphans());
  for (pid_t p : exited) EXPECT_FALSE(still_waitable(p)) << p;
  EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0);  // still running, not reaped

  ::close(pipe_fds[1]);
  ::close(pipe_fds[0]);
  ASSERT_EQ(::waitpid(running, nullptr, 0), running);
}

}  // namespace
}  // namespace vorsa
