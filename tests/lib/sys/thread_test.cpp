#include "lib/sys/thread.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/sys/fd.hpp"
#include "support/unspawnable_threads.hpp"

namespace vorsa {
namespace {

std::mutex logged_mutex;
std::vector<std::string> logged;

void capture_line(std::string_view text) {
  std::lock_guard lock(logged_mutex);
  logged.emplace_back(text);
}

class ThreadFailureLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    set_thread_failure_log(capture_line);
  }
  void TearDown() override { set_thread_failure_log(nullptr); }
};

TEST(StartThread, NamesTheThreadVorsaRoleCutTo15Bytes) {
  struct Case {
    const char* role;
    const char* name;
  } cases[] = {{"client", "vorsa-client"}, {"pty-reader", "vorsa-pty-reade"}, {"123456789", "vorsa-123456789"}};
  for (const auto& c : cases) {
    std::string seen;
    auto t = start_thread(c.role, [&] {
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
    ASSERT_TRUE(t) << t.error().to_string();
    t->join();
    EXPECT_EQ(seen, c.name) << c.role;
  }
}

// What escapes a body ends its thread alone, after its guards have run, with
// one line naming the thread.
TEST_F(ThreadFailureLogTest, AnEscapedExceptionIsLoggedOnceAndTheProcessGoesOn) {
  struct Case {
    void (*thrower)();
    const char* line;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "reader thread ended by an exception: boom"},
      {[] { throw 42; }, "reader thread ended by an exception: an exception of unknown type"},
  };
  for (const auto& c : cases) {
    logged.clear();
    auto held = std::make_shared<int>(0);
    auto t = start_thread("reader", [held, thrower = c.thrower] {
      auto guard = held;  // released only if the stack is unwound
      thrower();
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(logged, std::vector<std::string>{c.line});
    EXPECT_EQ(held.use_count(), 1);
  }
}

TEST(StartThread, WithoutAProgramLogTheLineGoesToStandardErrorUnderTheProgramName) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  UniqueFd saved(::dup(2));
  ASSERT_TRUE(saved);
  ASSERT_EQ(::dup2(write_end.get(), 2), 2);
  auto t = start_thread("waiter", [] { throw std::runtime_error("gone"); });
  if (t) t->join();
  ::dup2(saved.get(), 2);
  write_end.reset();
  ASSERT_TRUE(t);
  auto text = read_to_end(read_end.get());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, cat(program_invocation_short_name, ": waiter thread ended by an exception: gone\n"));
}

// A thread that cannot be made is reported under its role, and what its body
// owned is released without running it.
TEST(StartThread, AFailedSpawnNamesTheRoleAndReleasesTheBody) {
  auto held = std::make_shared<int>(0);
  bool ran = false;
  auto t = [&] {
    test::UnspawnableThreads no_threads;
    return start_thread("client", [held, &ran] { ran = true; });
  }();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string().rfind("spawn client thread: ", 0), 0u) << t.error().to_string();
  EXPECT_NE(t.error().os_errno(), 0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}

// Batch scheduling belongs to the thread that asked for it, and can be
// given back: the process's other threads keep the normal policy.
TEST(BatchScheduling, AppliesToTheCallingThreadAloneAndIsUndone) {
  std::vector<int> policies;
  bool set = false;
  bool reset = false;
  std::thread thread([&] {
    set = set_batch_scheduling(true).has_value();
    policies.push_back(::sched_getscheduler(0));
    reset = set_batch_scheduling(false).has_value();
    policies.push_back(::sched_getscheduler(0));
  });
  thread.join();
  ASSERT_TRUE(set && reset);
  EXPECT_EQ(policies, (std::vector<int>{SCHED_BATCH, SCHED_OTHER}));
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace vorsa
