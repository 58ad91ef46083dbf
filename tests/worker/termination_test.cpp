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

// A termination bridge with the worker's handler for SIGTERM and SIGINT for
// one test; dropping it puts the dispositions back.
class TerminationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SignalBridge::open("worker termination");
    ASSERT_TRUE(opened) << opened.error().to_string();
    termination_ = std::move(*opened);
    const int signals[] = {SIGTERM, SIGINT};
    ASSERT_TRUE(termination_->install(signals, "install signal handler"));
  }
  std::unique_ptr<SignalBridge> termination_;
};

TEST_F(TerminationTest, TwoSignalsSetTheFlagOnceAndCountTwo) {
  EXPECT_TRUE(startup_checkpoint(*termination_));
  raise(SIGTERM);
  raise(SIGTERM);
  EXPECT_NE(termination_->caught(), 0);
  uint64_t counter = 0;
  ASSERT_EQ(read(termination_->fd(), &counter, sizeof counter), 8);
  EXPECT_EQ(counter, 2u);
  auto st = startup_checkpoint(*termination_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "worker startup cancelled by termination signal");
}

TEST_F(TerminationTest, TheHandlerKeepsTheInterruptedErrno) {
  // A full counter makes the handler's own write fail (EAGAIN), so errno
  // is changed inside the handler unless the handler puts it back.
  const uint64_t almost_full = 0xfffffffffffffffe;
  ASSERT_EQ(write(termination_->fd(), &almost_full, sizeof almost_full), 8);
  errno = ENOENT;
  raise(SIGINT);
  EXPECT_EQ(errno, ENOENT);  // the handler keeps the interrupted errno
  EXPECT_NE(termination_->caught(), 0);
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
