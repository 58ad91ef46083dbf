#include "worker/termination.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "support/unspawnable_threads.hpp"

namespace vorsa {
namespace {

// Installs the worker's handler for SIGTERM and SIGINT for one test and puts
// the process-wide state back afterwards.
class TerminationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TERMINATION_REQUESTED = false;
    struct sigaction sa {};
    sa.sa_handler = request_worker_termination;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &sa, &old_term_), 0);
    ASSERT_EQ(sigaction(SIGINT, &sa, &old_int_), 0);
  }
  void TearDown() override {
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    close_termination_event_fd();
    TERMINATION_REQUESTED = false;
  }
  struct sigaction old_term_ {
  }, old_int_{};
};

TEST_F(TerminationTest, TwoSignalsSetTheFlagOnceAndCountTwo) {
  ASSERT_TRUE(create_termination_event_fd());
  EXPECT_TRUE(startup_checkpoint());
  raise(SIGTERM);
  raise(SIGTERM);
  EXPECT_TRUE(TERMINATION_REQUESTED.load());
  uint64_t counter = 0;
  ASSERT_EQ(read(TERMINATION_EVENT_FD.load(), &counter, sizeof counter), 8);
  EXPECT_EQ(counter, 2u);
  auto st = startup_checkpoint();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "worker startup cancelled by termination signal");
}

TEST_F(TerminationTest, SignalWithoutEventFdOnlySetsTheFlag) {
  errno = EAGAIN;
  raise(SIGINT);
  EXPECT_EQ(errno, EAGAIN);  // the handler keeps the interrupted errno
  EXPECT_TRUE(TERMINATION_REQUESTED.load());
}

TEST(StartGate, AbortNeverRunsTheBodyAndGoRunsItOnce) {
  for (auto state : {ThreadStart::State::abort, ThreadStart::State::go}) {
    auto gate = std::make_shared<ThreadStart>();
    std::atomic<int> ran{0}, aborted{0};
    auto t = spawn_startup_thread(
        "test", gate, [&] { ++ran; }, [&] { ++aborted; });
    ASSERT_TRUE(t);
    EXPECT_EQ(ran.load(), 0);
    release_startup_threads(*gate, state);
    t->join();
    EXPECT_EQ(ran.load(), state == ThreadStart::State::go ? 1 : 0);
    EXPECT_EQ(aborted.load(), state == ThreadStart::State::go ? 0 : 1);
  }
}

// A thread that cannot be made is reported under the thread's role name.
TEST(StartGate, AFailedSpawnNamesTheThread) {
  auto t = [] {
    test::UnspawnableThreads no_threads;
    return spawn_startup_thread("pty-reader", std::make_shared<ThreadStart>(), [] {}, {});
  }();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().outermost(), "spawn pty-reader thread") << t.error().to_string();
}

}  // namespace
}  // namespace vorsa
