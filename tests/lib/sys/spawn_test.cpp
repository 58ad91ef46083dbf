#include "lib/sys/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

TEST(Spawn, PipesOutputAndReapsThroughThePidfd) {
  test::Sandbox sandbox;
  auto child = Child::spawn({"/bin/sh", {"-c", "printf hello; exit 3"}, Stdio::null, Stdio::pipe, Stdio::null});
  ASSERT_TRUE(child) << child.error().to_string();
  auto out = read_to_end(child->stdout_pipe().get());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hello");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  // A reaped child is never signalled again.
  auto k = child->kill(SIGKILL);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().kind(), ErrorKind::invalid_input);
}

TEST(Spawn, ReportsAnExecFailure) {
  auto child = Child::spawn({"/nonexistent/program", {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(), "execute /nonexistent/program: No such file or directory (os error 2)");
}

TEST(Spawn, ChildStartsWithDefaultDispositionsAndKillsThroughThePidfd) {
  test::Sandbox sandbox;
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ign, &old), 0);
  auto child = Child::spawn({"/bin/sleep", {"100"}, Stdio::null, Stdio::null, Stdio::null});
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST(Spawn, BackgroundReaperKillsAndReaps) {
  test::Sandbox sandbox;
  auto child = Child::spawn({"/bin/sleep", {"100"}, Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  kill_and_reap_in_background(std::move(*child));
  // Once reaped, the pid no longer names our child.
  EXPECT_TRUE(test::wait_until([&] {
    auto st = ::waitpid(pid, nullptr, WNOHANG);
    return st < 0 && errno == ECHILD;
  }));
}

TEST(ProgramLookup, CandidatesFromTheFirstPathOfTheEnvironment) {
  // The lookup: a name with a slash as given, else each PATH entry ("" is
  // the working directory), else the default directories.
  std::string path = "/a::/b";
  EXPECT_EQ(program_candidates("./x", &path), (std::vector<std::string>{"./x"}));
  EXPECT_EQ(program_candidates("x", &path), (std::vector<std::string>{"/a/x", "x", "/b/x"}));
  EXPECT_EQ(program_candidates("x", nullptr), (std::vector<std::string>{"/bin/x", "/usr/bin/x"}));
  // The PATH an exec searches is the environment's first entry of that
  // name, as getenv finds it; a longer name or a bare name is none.
  const std::vector<std::string> env{"PATHS=/no", "PATH", "PATH=/first", "PATH=/second", "EMPTY="};
  EXPECT_EQ(env_value(env, "PATH"), "/first");
  EXPECT_EQ(env_value(env, "EMPTY"), "");
  EXPECT_EQ(env_value(env, "PAT"), std::nullopt);
  EXPECT_EQ(env_value({}, "PATH"), std::nullopt);
}

TEST(Pidfd, RefusesPidsThatNameNoProcess) {
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{1} << 32}) {
    auto fd = pidfd_open(pid);
    ASSERT_FALSE(fd);
    EXPECT_TRUE(fd.error().is_os(ESRCH));
  }
}

// A wait on a pinned process ends at its exit (a zombie has exited) or at
// the deadline, whichever comes first.
TEST(Pidfd, PinnedWaitEndsAtTheExitOrTheDeadline) {
  test::Sandbox sandbox;
  auto child = Child::spawn({"/bin/sleep", {"100"}, Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(child);
  auto pinned = PinnedProcess::pin(child->pid());
  ASSERT_TRUE(pinned && *pinned);
  const PinnedProcess& process = **pinned;
  auto running = process.wait_exited(Deadline::after(std::chrono::milliseconds(20)));
  ASSERT_TRUE(running) << running.error().to_string();
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill(SIGKILL));
  auto ended = process.wait_exited(Deadline::after(std::chrono::seconds(30)));
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(*process.exited());
  ASSERT_TRUE(child->wait());
}

// A process is alive until its last thread has ended. An exited child that
// is not reaped yet is a zombie: its pid is still taken (kill(pid, 0)
// reaches it), yet it is not alive. A process whose first thread alone has
// ended shows that thread as a zombie in /proc and is alive.
TEST(Pidfd, AProcessIsAliveUntilItsLastThreadHasEnded) {
  test::Sandbox sandbox;
  auto exited = Child::spawn({"/bin/true", {}, Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(exited);
  const pid_t zombie = exited->pid();
  auto first_thread_state = [](pid_t pid) {
    auto st = read_process_stat(pid);
    return st && *st ? (*st)->state : '?';
  };
  ASSERT_TRUE(test::wait_until([&] { return first_thread_state(zombie) == 'Z'; }));
  EXPECT_EQ(::kill(zombie, 0), 0);
  EXPECT_FALSE(process_alive(zombie));
  ASSERT_TRUE(exited->wait());
  EXPECT_FALSE(process_alive(zombie));

  auto threaded = Child::spawn({VORSA_TEST_HELPER, {"leader-exits"}, Stdio::null, Stdio::null, Stdio::null});
  ASSERT_TRUE(threaded);
  ASSERT_TRUE(test::wait_until([&] { return first_thread_state(threaded->pid()) == 'Z'; }));
  EXPECT_TRUE(process_alive(threaded->pid()));
  ASSERT_TRUE(threaded->kill(SIGKILL));
  ASSERT_TRUE(threaded->wait());
}

}  // namespace
}  // namespace vorsa
