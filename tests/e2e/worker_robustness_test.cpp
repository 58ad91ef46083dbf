// The real `vorsa worker` under what a session meets over days: stray
// signals, orphans that exit, a workload that stops reading, costly output,
// and load that comes and goes.
#include <gtest/gtest.h>

#include <csignal>

#include "worker_session.hpp"

namespace vorsa {
namespace {

using test::contains;
using test::exists;
using test::WorkerSession;

bool answers(WorkerSession& s) {
  auto r = s.rpc(op::Ping{});
  return r && r->response.ok;
}

// A signal whose default action would end the worker either ends the
// session the way SIGTERM does (SIGHUP, SIGQUIT) or is ignored; the
// workload still starts with default dispositions and an empty mask.
TEST(WorkerRobustness, StraySignalsAreIgnoredAndNoneEndsTheWorkerWithoutItsOrderlyEnd) {
  test::Sandbox sandbox;
  WorkerSession::Options o;
  o.command = {"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; exec sleep 100000"};
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  ASSERT_TRUE(test::wait_until([&] { return contains(s.capture(), "SigIgn"); })) << s.capture();
  EXPECT_TRUE(contains(s.capture(), "SigBlk:\t0000000000000000")) << s.capture();
  EXPECT_TRUE(contains(s.capture(), "SigIgn:\t0000000000000000")) << s.capture();

  const int ignored[] = {SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,  SIGVTALRM,    SIGPROF,     SIGIO,   SIGSTKFLT,
                         SIGPWR,  SIGXCPU, SIGXFSZ, SIGRTMIN, SIGRTMIN + 3, SIGRTMAX - 1, SIGRTMAX};
  for (int signo : ignored) {
    ASSERT_EQ(::kill(s.pid(), signo), 0);
    // A signal that ends a process ends all of its threads at once: the
    // answer would not come.
    ASSERT_TRUE(answers(s)) << "signal " << signo << "\n" << s.log();
  }
  EXPECT_EQ(s.record()->phase, Phase::running);

  o.command = {"/bin/sh", "-c", "exec sleep 100000"};
  for (int signo : {SIGHUP, SIGQUIT}) {
    WorkerSession ended(sandbox, o);
    ASSERT_TRUE(ended.wait_running()) << ended.log();
    ASSERT_EQ(::kill(ended.pid(), signo), 0);
    auto status = ended.wait_exit();
    ASSERT_TRUE(status) << signo;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << signo << "\n" << ended.log();
    auto record = ended.record();
    ASSERT_TRUE(record && record->exit) << signo;
    EXPECT_EQ(record->phase, Phase::exited) << signo;
    EXPECT_EQ(record->exit->signal, SIGTERM) << signo;
    EXPECT_FALSE(exists(ended.paths.runtime_session(ended.id))) << signo;
  }
}

}  // namespace
}  // namespace vorsa
