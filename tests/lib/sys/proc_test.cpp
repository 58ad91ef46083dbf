/*
 * Checks the readers of /proc twice over: on text made up here, where the exact value or error is
 * known, and on live processes, where mostly bounds can be checked. stat_line builds the made-up
 * process lines, and fork_chain builds trees of paused processes for the descendant walks. Those
 * trees take shape while the test runs, so a test polls until the walk finds the expected number.
 * The paused processes never end by themselves, so each tree is killed at the end of its test.
 */
#include "lib/sys/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lib/sys/deadline.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// The field count includes the state, so one number fewer follows it: 20 gives the state and 1 to
// 19. Each number equals its distance from the state, so a parsed value shows which field it came
// from.
std::string stat_line(std::string_view comm, std::string_view state, int start_index_fields) {
  std::string s = cat("123 (", comm, ") ", state);
  for (int i = 1; i < start_index_fields; ++i) s += cat(" ", i);
  return s + "\n";
}

TEST(ProcStat, TakesFieldsAfterTheLastParenthesis) {
  // 20 fields after ')': the state and 19 more, the last being the start time 19.
  auto st = parse_proc_stat(stat_line("a) (b c", "S", 20), "/proc/123/stat");
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->flags, 6u);
  EXPECT_EQ(st->start_time_ticks, 19u);
}

TEST(ProcStat, RefusesBrokenLines) {
  // With 19 fields the numbers stop at 18, one short of the start time. The last case does have a
  // field there, but its minus sign is refused by the number parser.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"123 no parenthesis", "malformed /p"},
      {"123 (x)", "/p has no process state"},
      {stat_line("x", "S", 19), "/p has no process start time"},
      {"1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -4",
       "parse process start time from /p: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto st = parse_proc_stat(c.text, "/p");
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().to_string(), c.message);
  }
}

TEST(ProcStat, ReadsOwnProcessAndReportsVanishedOnes) {
  auto st = read_process_stat(getpid());
  ASSERT_TRUE(st && *st);
  // The thread that reads its own status is running at that moment.
  EXPECT_EQ((*st)->state, 'R');
  EXPECT_FALSE(proc_flags_kernel_thread((*st)->flags));
  auto ticks = process_start_time_ticks(getpid());
  ASSERT_TRUE(ticks);
  EXPECT_EQ(*ticks, (*st)->start_time_ticks);

  // A pid above the kernel's pid_max never exists.
  auto gone = read_process_stat(4194305);
  // A vanished process is a successful read with no value; process_start_time_ticks turns the same
  // absence into a not-found error.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto err = process_start_time_ticks(4194305);
  ASSERT_FALSE(err);
  EXPECT_TRUE(error_is_not_found(err.error()));
  EXPECT_EQ(err.error().chain().front(), "read /proc/4194305/stat");
}

TEST(ProcessStartTime, CommandNameWithParenthesesAndSpaces) {
  test::Sandbox sandbox;
  const std::string odd = sandbox.path("a) (b c");
  // The kernel names a process after the file it executes, so the copy's file name puts
  // parentheses and a space into the stat line.
  std::filesystem::copy_file("/bin/sleep", odd);
  ::chmod(odd.c_str(), 0700);
  test::Child c = test::Child::spawn({odd, "1000"});
  ASSERT_TRUE(test::wait_until([&] {
    auto stat = read_text_file(cat("/proc/", c.pid(), "/stat"));
    return stat && stat->find("(a) (b c)") != std::string::npos;
  }));
  auto start = process_start_time_ticks(c.pid());
  ASSERT_TRUE(start) << start.error().to_string();
  // Ticks are coarse, so a child started soon after the test may share its start time.
  EXPECT_GE(*start, *process_start_time_ticks(::getpid()));
}

TEST(BootId, IsNotEmpty) {
  auto id = linux_boot_id();
  ASSERT_TRUE(id);
  // A UUID as text: 32 hex digits and 4 hyphens, with no newline left on.
  EXPECT_EQ(id->size(), 36u);
}

TEST(RunnableTasks, TakesTheCountBeforeTheSlashOfTheFourthField) {
  EXPECT_EQ(parse_runnable_tasks("0.21 1.26 1.96 3/123 14605\n").value_or(0), 3u);
  for (const char* bad : {"", "0.21 1.26 1.96", "0.21 1.26 1.96 3 14605", "0.21 1.26 1.96 x/123 1", "a b c /9 1"}) {
    auto parsed = parse_runnable_tasks(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().chain().front(), "malformed /proc/loadavg") << bad;
  }
  // This machine's own: the test itself runs.
  EXPECT_GE(runnable_tasks().value_or(0), 1u);
}

// A child that forks `depth` more generations, each pausing.
pid_t fork_chain(int depth) {
  // Only the caller returns, with the pid of the first generation. Each child forks the next one
  // and then pauses for good, so it never runs on into the test: depth 3 gives the returned
  // process and two below it.
  pid_t pid = fork();
  if (pid == 0) {
    if (depth > 1) fork_chain(depth - 1);
    for (;;) pause();
  }
  return pid;
}

TEST(Descendants, WalksTheWholeTreeBreadthFirst) {
  test::Sandbox sandbox;
  pid_t top = fork();
  if (top == 0) {
    // Two children, the first with two generations below it; one forked by a second thread.
    fork_chain(2);
    // The forking thread has ended by the time join returns, yet its child must still be found
    // under the same process.
    std::thread([] { fork_chain(1); }).join();
    for (;;) pause();
  }
  ASSERT_GT(top, 0);
  std::vector<uint32_t> found;
  EXPECT_TRUE(test::wait_until([&] {
    auto r = walk_descendants(static_cast<uint32_t>(top), {});
    if (!r) return false;
    found = *r;
    // The first chain gives a child and a grandchild, the thread one more child; an early walk may
    // see fewer.
    return found.size() == 3;
  })) << found.size();
  for (uint32_t p : found) ::kill(static_cast<pid_t>(p), SIGKILL);
  ::kill(top, SIGKILL);
  ::waitpid(top, nullptr, 0);
  auto none = walk_descendants(static_cast<uint32_t>(getpid()), {});
  ASSERT_TRUE(none);
}

TEST(Descendants, StrictWalkHonoursCapacityAndChecks) {
  test::Sandbox sandbox;
  pid_t a = fork_chain(3);
  ASSERT_TRUE(test::wait_until([&] {
    auto r = walk_descendants(static_cast<uint32_t>(a), {});
    return r && r->size() == 2;
  }));
  DescendantWalk walk;
  walk.strict = true;
  // Two descendants exist, so a capacity of one must end the walk with the error from
  // over_capacity.
  walk.capacity = 1;
  walk.over_capacity = [] { return Error("too many"); };
  auto r = walk_descendants(static_cast<uint32_t>(a), walk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "too many");

  // With the capacity lifted, the expired deadline is what stops the walk.
  walk.capacity = SIZE_MAX;
  Deadline passed = Deadline::after(0ms);
  walk.check = [&] { return passed.check("scanning"); };
  r = walk_descendants(static_cast<uint32_t>(a), walk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "timed out scanning");

  // The grandchildren are reparented to init when `a` dies; kill them first.
  auto all = walk_descendants(static_cast<uint32_t>(a), {});
  ASSERT_TRUE(all);
  for (uint32_t p : *all) ::kill(static_cast<pid_t>(p), SIGKILL);
  ::kill(a, SIGKILL);
  ::waitpid(a, nullptr, 0);
}

TEST(Descriptors, CountsOwnDescriptorsAndStopsAtTheDeadline) {
  auto n = count_open_descriptors({"open", "entry", "overflow"}, nullptr);
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 4u);  // stdin, stdout, stderr and the listing itself
  Deadline passed = Deadline::after(0ms);
  auto t = count_open_descriptors({"open", "entry", "overflow"}, [&] { return passed.check("counting"); });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "timed out counting");
  auto limit = soft_nofile_limit();
  ASSERT_TRUE(limit);
  EXPECT_GT(*limit, *n);
}

}  // namespace
}  // namespace vorsa
