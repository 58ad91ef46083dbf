// A kill of one session, on crafted records: a FakeWorker answers for the
// worker, a stand-in process with a published identity is the worker whose
// end the kill waits for.
#include "api/end/session_kill.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "support/fake_worker.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

using test::FakeWorker;

class SessionKill : public test::PlacedSessionsTest {};

// The worker answers once its workload is gone, and then ends: the kill
// returns once it has ended, and fails when it does not end in time.
TEST_F(SessionKill, AnAnsweredKillReturnsOnceTheWorkerHasEnded) {
  SessionRecord r = add(Phase::running, std::nullopt);
  test::Child worker = test::stand_in_worker(paths_, r);
  save(r);
  std::atomic<bool> end_on_answer = true;
  FakeWorker answering(r.socket_path, [&, pid = worker.pid()](const FakeWorker::Exchange&) {
    if (end_on_answer) ::kill(pid, SIGTERM);
    return FakeWorker::Answer::success({{"signalled", true}});
  });

  auto ended = kill_session(paths_, ProcessRoots{}, r, SIGINT, 1500);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(*ended, std::nullopt);
  ASSERT_EQ(answering.exchanges().size(), 1u);
  EXPECT_EQ(std::get<op::Kill>(answering.exchanges().front().request.op), (op::Kill{SIGINT, 1500}));

  end_on_answer = false;
  SessionRecord lingering = r;
  test::Child lingering_worker = test::stand_in_worker(paths_, lingering);
  save(lingering);
  auto late = kill_session(paths_, ProcessRoots{}, lingering, SIGTERM, 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(late.error().to_string(), cat("worker pid ", lingering_worker.pid(), " of session ", r.id.to_string(),
                                          " answered the kill but did not end within 3 s"));
  EXPECT_TRUE(process_alive(lingering_worker.pid()));
}

TEST_F(SessionKill, AGraceOverTheMaximumIsRefusedBeforeTheWorkerIsAsked) {
  const SessionRecord r = add(Phase::running, self());
  FakeWorker answering(r.socket_path, [](const FakeWorker::Exchange&) {
    return FakeWorker::Answer::success({{"signalled", true}});
  });
  auto refused = kill_session(paths_, ProcessRoots{}, r, SIGTERM, 30001);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "kill grace exceeds maximum of 30000 ms");
  EXPECT_TRUE(answering.exchanges().empty());
}

// No worker to ask: what the recovery did is the answer.
TEST_F(SessionKill, AWorkerThatCannotBeAskedIsRecoveredFrom) {
  SessionRecord r = add(Phase::exited, test::gone_pid());
  r.exit = ExitInfo{0, std::nullopt, false, 5};
  r.containment_empty = true;
  save(r);
  auto removed = kill_session(paths_, ProcessRoots{}, r, SIGTERM, 0);
  ASSERT_TRUE(removed) << removed.error().to_string();
  ASSERT_TRUE(*removed);
  EXPECT_EQ((*removed)->outcome, KillRecovery::removed_finished);
  EXPECT_FALSE(test::exists(paths_.state_session(r.id)));
}

}  // namespace
}  // namespace vorsa
