#include "lib/session/session_scan.hpp"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"
#include "support/sandbox_processes.hpp"

namespace vorsa {
namespace {

using test::Child;

TEST(SessionIdentityScan, FindsExactlyTheProcessesWhoseEnvironmentNamesTheSession) {
  const Uuid id = Uuid::new_v4();
  const Uuid other = Uuid::new_v4();
  // Each once /proc shows its exec'd environment.
  auto holder = [](const std::string& entry) {
    Child c = Child::spawn({"env", entry, "sleep", "1000"});
    EXPECT_TRUE(test::wait_until([&] {
      return read_text_file(cat("/proc/", c.pid(), "/environ")).value_or("").find(entry) != std::string::npos;
    }));
    return c;
  };
  Child first = holder("VORSA_SESSION_ID=" + id.to_string());
  Child braced = holder("VORSA_SESSION_ID={" + id.to_string() + "}");
  Child elsewhere = holder("VORSA_SESSION_ID=" + other.to_string());
  Child lookalike = holder("XVORSA_SESSION_ID=" + id.to_string());

  auto scan = scan_session_identity(id, {});
  ASSERT_TRUE(scan) << scan.error().to_string();
  std::vector<uint32_t> carriers = scan->carriers;
  std::sort(carriers.begin(), carriers.end());
  std::vector<uint32_t> want{static_cast<uint32_t>(first.pid()), static_cast<uint32_t>(braced.pid())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(carriers, want);
  // Kernel threads and init, whose environment no one may read, are no
  // session's; every other process here is readable.
  EXPECT_EQ(scan->unreadable, std::vector<uint32_t>{});

  first.kill(SIGKILL);
  ASSERT_TRUE(first.wait());
  EXPECT_EQ(scan_session_identity(id, {}).value().carriers, std::vector<uint32_t>{static_cast<uint32_t>(braced.pid())});
}

TEST(SessionIdentityScan, AnUnreadableProcessMayBeTheSessionsUnlessProvenOtherwise) {
  constexpr uint32_t kUser = 1000;
  constexpr uint64_t kWorkerStart = 5000;
  auto stat = [](uint64_t start, uint32_t ppid = 7, uint32_t flags = 0) {
    return std::optional<ProcStat>(ProcStat{.state = 'S', .start_time_ticks = start, .ppid = ppid, .flags = flags});
  };
  auto uids = [](std::string_view line) { return std::optional<std::string>(cat("Name:\tx\n", line, "\nGid:\t0\n")); };
  const std::optional<uint64_t> bound = kWorkerStart;
  const struct Case {
    const char* name;
    UnreadableProcess p;
    std::optional<uint64_t> earliest;
    bool may;
  } cases[] = {
      {"ours, no bound", {false, stat(10), uids("Uid:\t1000\t1000\t1000\t1000")}, std::nullopt, true},
      {"ours, started before the worker",
       {false, stat(kWorkerStart - 1), uids("Uid:\t1000\t1000\t1000\t1000")},
       bound,
       false},
      {"ours, started with the worker", {false, stat(kWorkerStart), uids("Uid:\t1000\t1000\t1000\t1000")}, bound, true},
      {"ours, started after the worker",
       {false, stat(kWorkerStart + 9), uids("Uid:\t1000\t1000\t1000\t1000")},
       bound,
       true},
      {"ours, start unknown", {false, std::nullopt, uids("Uid:\t1000\t1000\t1000\t1000")}, bound, true},
      {"ours, running a set-user-id program", {false, stat(kWorkerStart), uids("Uid:\t1000\t0\t0\t0")}, bound, true},
      {"another user's running one of ours",
       {false, stat(kWorkerStart), uids("Uid:\t0\t1000\t1000\t1000")},
       bound,
       false},
      {"another user's", {false, stat(kWorkerStart), uids("Uid:\t0\t0\t0\t0")}, bound, false},
      {"uid unparsable", {false, stat(kWorkerStart), uids("Uid:\tx\t0\t0\t0")}, bound, true},
      {"no Uid line", {false, stat(kWorkerStart), uids("State:\tS")}, bound, true},
      {"status unreadable", {false, stat(kWorkerStart), std::nullopt}, bound, true},
      {"status unreadable, started before the worker", {false, stat(kWorkerStart - 1), std::nullopt}, bound, false},
      {"kernel thread", {false, stat(kWorkerStart, 2, 0x00200000u), std::nullopt}, bound, false},
      {"init", {false, stat(kWorkerStart, 0), std::nullopt}, bound, false},
      {"gone", {true, std::nullopt, std::nullopt}, std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(unreadable_may_be_sessions(c.p, kUser, c.earliest), c.may) << c.name;
}

// Non-dumpable processes (a daemon that dropped privileges, sudo) keep
// their environment even from their own user: the scan of an unprivileged
// caller sees one, and clears it by its start time alone.
TEST(SessionIdentityScan, UnreadableProcessesThatStartedBeforeTheBoundAreNoDoubt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user of its own";
  constexpr uid_t kUser = 61537;
  auto become_user = [] {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
           ::setresuid(kUser, kUser, kUser) == 0;
  };
  // The change of uid without an exec leaves the process non-dumpable.
  Child hidden = Child::fork([&] {
    if (!become_user()) return 1;
    for (;;) ::pause();
  });
  ASSERT_TRUE(test::wait_until([&] {
    return read_text_file(cat("/proc/", hidden.pid(), "/status")).value_or("").find(cat("Uid:\t", kUser)) !=
           std::string::npos;
  }));
  const uint64_t started = *process_start_time_ticks(hidden.pid());
  const auto hidden_pid = static_cast<uint32_t>(hidden.pid());

  Child scanner = Child::fork([&] {
    if (!become_user()) return 10;
    auto listed = [&](uint64_t earliest) {
      auto scan =
          scan_session_identity(Uuid::new_v4(), {.earliest_start_ticks = earliest, .workload_group = {}, .user = {}});
      return scan && std::find(scan->unreadable.begin(), scan->unreadable.end(), hidden_pid) != scan->unreadable.end();
    };
    if (!listed(started)) return 11;  // unreadable, ours, and not older than the bound
    if (listed(started + 1)) return 12;
    return 0;
  });
  auto status = scanner.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The pids /proc lists as children of `pid`, once `count` are listed.
std::vector<pid_t> children_of(pid_t pid, size_t count) {
  std::vector<pid_t> out;
  EXPECT_TRUE(test::wait_until([&] {
    out.clear();
    const std::string text = read_text_file(cat("/proc/", pid, "/task/", pid, "/children")).value_or("");
    for (std::string_view word : split_ascii_whitespace(text)) out.push_back(static_cast<pid_t>(*parse_u32(word)));
    return out.size() >= count;
  }));
  std::sort(out.begin(), out.end());
  return out;
}

// Ends processes that are no children of this one.
void end_strays(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::wait_until([&] { return !process_alive(pid); }));
  }
}

// A workload leads a session of its own, and its descendants stay in it
// whatever they do to their environment, even once the workload has gone.
TEST(SessionIdentityScan, FindsTheWorkloadsSessionWhateverItsProcessesCarry) {
  const Uuid id = Uuid::new_v4();
  std::string entry = "VORSA_SESSION_ID=" + id.to_string();
  Child workload = Child::fork([&] {
    if (::setsid() < 0) return 1;
    char* const env[] = {entry.data(), nullptr};
    ::execle("/bin/sh", "sh", "-c", "env -u VORSA_SESSION_ID /bin/sleep 1000 & env -i /bin/sleep 1000 & wait",
             static_cast<char*>(nullptr), env);
    return 2;
  });
  const std::vector<pid_t> descendants = children_of(workload.pid(), 2);
  ASSERT_EQ(descendants.size(), 2u);
  for (pid_t pid : descendants) {
    ASSERT_TRUE(test::wait_until(
        [&] { return read_text_file(cat("/proc/", pid, "/cmdline")).value_or("").starts_with("/bin/sleep"); }));
  }
  const auto group = static_cast<uint32_t>(workload.pid());
  auto found = [&](std::optional<uint32_t> workload_group) {
    auto scan = scan_session_identity(id, {.earliest_start_ticks = {}, .workload_group = workload_group, .user = {}});
    EXPECT_TRUE(scan);
    if (!scan) return std::vector<pid_t>{};
    std::vector<pid_t> pids(scan->in_workload_group.begin(), scan->in_workload_group.end());
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  // The workload carries the identity; they do not.
  EXPECT_EQ(scan_session_identity(id, {}).value().carriers, std::vector<uint32_t>{group});
  EXPECT_EQ(found(group), descendants);
  EXPECT_EQ(found(std::nullopt), std::vector<pid_t>{});

  // Gone, its pid is still their session's, which no other process can get.
  workload.kill(SIGKILL);
  ASSERT_TRUE(workload.wait());
  EXPECT_EQ(found(group), descendants);
  end_strays(descendants);
  EXPECT_EQ(found(group), std::vector<pid_t>{});
}

// On a machine that starts other processes all the time, the scan settles
// as soon as the newest pids hold no process of the session, and a chain
// of the session's forkers, each gone before a pass over /proc gets back
// to its child, is still seen.
TEST(SessionIdentityScan, SettlesWhileOtherProcessesKeepStartingAndStillSeesAChainOfForkers) {
  const test::ForkLoad load;
  struct Case {
    const char* name;
    bool chain;  // a process of the session forks and exits every 10 ms
  };
  for (const Case c : {Case{"nothing of it", false}, Case{"a chain of forkers", true}}) {
    SCOPED_TRACE(c.name);
    const Uuid id = Uuid::new_v4();
    // The chain's own process group, ended on every way out.
    pid_t group = -1;
    const ScopeExit end_group([&group] {
      if (group > 0) ::kill(-group, SIGKILL);
    });
    if (c.chain) {
      // Bounded, should the test end without ending it.
      Child first = Child::spawn(
          {"setsid", "env", "VORSA_SESSION_ID=" + id.to_string(), "/usr/bin/perl", "-e",
           "my $end = time + 60; while (time < $end) { select(undef, undef, undef, 0.01); exit 0 if fork; }"});
      group = first.pid();
      ASSERT_TRUE(first.wait());  // the first of the chain has forked and gone
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto scan = scan_session_identity(id, {});
      ASSERT_TRUE(scan) << scan.error().to_string();
      EXPECT_EQ(!scan->carriers.empty(), c.chain);
      EXPECT_TRUE(scan->unreadable.empty());
      if (!c.chain) {
        EXPECT_FALSE(scan->unsettled);
      }
    }
    if (c.chain) {
      // Ended by its group until none is left.
      EXPECT_TRUE(test::wait_until([&] {
        ::kill(-group, SIGKILL);
        return scan_session_identity(id, {}).value().carriers.empty();
      }));
    }
  }
}

// An exited process not yet reaped runs nothing. Its own user cannot read
// its environment (the kernel shows its files as root's), yet it is no
// doubt.
TEST(SessionIdentityScan, AZombieIsNoProcessWhoseEnvironmentCannotBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user of its own";
  constexpr uid_t kUser = 61538;
  const std::string user = std::to_string(kUser);
  // The shell's child ends, and the program the shell became never reaps it.
  Child parent = Child::spawn({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "/bin/sh", "-c",
                               "/bin/true & exec /bin/sleep 1000"});
  const std::vector<pid_t> children = children_of(parent.pid(), 1);
  ASSERT_EQ(children.size(), 1u);
  const pid_t zombie = children.front();
  ASSERT_TRUE(test::wait_until([&] {
    auto stat = read_process_stat(zombie);
    return stat && *stat && (*stat)->state == 'Z';
  }));
  const uint64_t parent_start = *process_start_time_ticks(parent.pid());

  Child scanner = Child::fork([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
      return 10;
    if (read_process_environ(zombie) || !read_process_environ(zombie).error().is_os(EACCES)) return 11;
    auto scan =
        scan_session_identity(Uuid::new_v4(), {.earliest_start_ticks = parent_start, .workload_group = {}, .user = {}});
    if (!scan) return 12;
    const auto listed = std::find(scan->unreadable.begin(), scan->unreadable.end(), static_cast<uint32_t>(zombie));
    return listed == scan->unreadable.end() ? 0 : 13;
  });
  auto status = scanner.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace vorsa
