#include "lib/sys/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP};

// Each case runs in a forked child, which is single-threaded and whose
// dispositions and mask the case may change: a signal that is not held
// ends that child, never the test. A failed step exits with its line.
#define REQUIRE(cond) \
  if (!(cond)) return __LINE__

int exit_code_of(const std::function<int()>& body) {
  auto status = test::Child::fork(body).wait();
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 1000 + WTERMSIG(*status);
}

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(SignalHold, ASignalSentToTheProcessWaitsUntilCaughtAndTheMaskComesBack) {
  EXPECT_EQ(exit_code_of([] {
              SignalHold hold(kHeld);
              REQUIRE(hold.caught() == 0);  // not engaged yet
              REQUIRE(hold.engage());
              // A thread started now inherits the block: the signal, sent to
              // the process, cannot end it there.
              std::thread idle([] { ::pause(); });
              idle.detach();
              REQUIRE(::kill(::getpid(), SIGTERM) == 0);
              REQUIRE(hold.caught() == SIGTERM);
              REQUIRE(hold.caught() == SIGTERM);  // remembered, not taken twice
              REQUIRE(!hold.check() && hold.check().error().kind() == ErrorKind::cancelled);
              REQUIRE(hold.check().error().to_string() == "interrupted by SIGTERM");
              hold.release();
              REQUIRE(!blocked(SIGTERM) && !blocked(SIGINT) && !blocked(SIGHUP));
              return 0;
            }),
            0);
}

TEST(SignalHold, AnIgnoredSignalStaysIgnored) {
  // Blocked, an ignored signal would be queued, and a start run under
  // nohup would be cancelled by the hang-up it meant to ignore.
  EXPECT_EQ(exit_code_of([] {
              ::signal(SIGHUP, SIG_IGN);
              SignalHold hold(kHeld);
              REQUIRE(hold.engage());
              REQUIRE(!blocked(SIGHUP) && blocked(SIGINT));
              REQUIRE(::raise(SIGHUP) == 0);
              REQUIRE(hold.caught() == 0);
              hold.release();
              return 0;
            }),
            0);
}

TEST(SignalHold, EndBySignalEndsTheProcessByItWhateverItsDispositionAndMask) {
  for (int sig : kHeld) {
    EXPECT_EQ(exit_code_of([sig]() -> int {
                ::signal(sig, SIG_IGN);
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                end_by_signal(sig);
              }),
              1000 + sig);
  }
  // A signal released from a hold it was caught in.
  EXPECT_EQ(exit_code_of([]() -> int {
              SignalHold hold(kHeld);
              REQUIRE(hold.engage());
              REQUIRE(::raise(SIGINT) == 0);
              REQUIRE(hold.caught() == SIGINT);
              end_by_signal(hold.caught());
            }),
            1000 + SIGINT);
}

// ---- bridge ----------------------------------------------------------------

struct sigaction disposition_of(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now;
}

TEST(SignalBridge, OneBridgeAtATimeTakesTheSignalsAndAWaitEndsOnOneOrOnAStop) {
  const int signals[] = {SIGUSR1};
  auto first = SignalBridge::open("first");
  auto second = SignalBridge::open("second");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->install(signals, "install"));
  auto refused = (*second)->install(signals, "install");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "signal handlers are installed by another bridge");
  EXPECT_EQ(disposition_of(SIGUSR1).sa_handler, signal_bridge_handler);

  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ((*first)->wait().value_or(-1), SIGUSR1);
  EXPECT_EQ((*second)->caught(), 0);
  // A request that did not come as a signal, and a stop from another thread.
  (*second)->deliver(SIGTERM);
  EXPECT_EQ((*second)->wait().value_or(-1), SIGTERM);
  auto third = SignalBridge::open("third");
  ASSERT_TRUE(third);
  std::thread stopper([&] { (*third)->stop(); });
  EXPECT_EQ((*third)->wait().value_or(-1), 0);
  stopper.join();

  first->reset();  // restores the disposition and frees the handlers
  EXPECT_EQ(disposition_of(SIGUSR1).sa_handler, SIG_DFL);
  EXPECT_TRUE((*second)->install(signals, "install"));
}

// ---- SIGCHLD ---------------------------------------------------------------

TEST(Sigchld, IgnoredOrNoChildWaitIsRefusedUntilPutBack) {
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &saved), 0);
  EXPECT_TRUE(ensure_sigchld_compatible_for_child_management());
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &sa, nullptr), 0);
  auto ignored = ensure_sigchld_compatible_for_child_management();
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().to_string(),
            "SIGCHLD disposition is SIG_IGN; in-process session startup requires child wait ownership");
  ASSERT_TRUE(normalize_sigchld_for_child_management());
  EXPECT_TRUE(ensure_sigchld_compatible_for_child_management());
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = SA_NOCLDWAIT;
  ASSERT_EQ(::sigaction(SIGCHLD, &sa, nullptr), 0);
  auto nowait = ensure_sigchld_compatible_for_child_management();
  ASSERT_EQ(::sigaction(SIGCHLD, &saved, nullptr), 0);
  ASSERT_FALSE(nowait);
  EXPECT_EQ(nowait.error().to_string(),
            "SIGCHLD disposition uses SA_NOCLDWAIT; in-process session startup requires child wait ownership");
}

// ---- names -----------------------------------------------------------------

// The names a user may send, each the signal of that number on Linux; any
// other name, another case or a "SIG" left on is none. A number reads back
// as its name.
TEST(SignalNames, NameableSignalsAreTheSevenAndNamesReadBack) {
  struct Case {
    std::string_view name;
    std::optional<int> number;
  };
  const Case cases[] = {
      {"HUP", 1},
      {"INT", 2},
      {"QUIT", 3},
      {"KILL", 9},
      {"USR1", 10},
      {"USR2", 12},
      {"TERM", 15},
      {"STOP", std::nullopt},
      {"CHLD", std::nullopt},
      {"term", std::nullopt},
      {"SIGTERM", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameable_signal(c.name), c.number);
    if (c.number) {
      EXPECT_EQ(signal_name(*c.number), c.name);
    }
  }
  EXPECT_EQ(signal_name(SIGSTOP), "STOP");
  EXPECT_FALSE(signal_name(0));
  EXPECT_FALSE(signal_name(1000));
}

}  // namespace
}  // namespace vorsa
