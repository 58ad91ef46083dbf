// What a kill does once its exchange with the worker failed, on crafted
// records: the decision is taken on the record as it is now, never on the
// one the kill resolved. Workers and workloads are stand-in processes with
// published identities; a gone one is a reaped child's pid.
#include "api/end/kill_recovery.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/end/session_removal.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/process_identity.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/fake_worker.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

class KillRecoveries : public test::PlacedSessionsTest {
 protected:
  // The recovery of a kill of `resolved` whose exchange failed, waiting for
  // a worker's end up to `wait`.
  Result<KillRecoveryResult> recover(const SessionRecord& resolved, std::chrono::milliseconds wait = 20s,
                                     const ProcessRoots& roots = {}) {
    const KillRequest request{.signal = SIGTERM, .grace_ms = 0, .deadline = Deadline::after(wait), .waited = wait};
    return recover_unreachable_session(paths_, roots, resolved, pin_recorded_worker(resolved), request,
                                       Error("worker closed connection"));
  }
  bool state_present(const SessionRecord& r) const { return test::exists(paths_.state_session(r.id)); }
  bool runtime_present(const SessionRecord& r) const { return test::exists(paths_.runtime_session(r.id)); }
};

// A session whose worker is gone, or that is gone itself, as the kill
// finds it on disk after its exchange failed.
TEST_F(KillRecoveries, DecidesOnTheRecordAsItIsNow) {
  // A finished record its worker left, the workload's end recorded.
  const auto finished = [](SessionRecord r) {
    r.phase = Phase::exited;
    r.exit = ExitInfo{0, std::nullopt, false, 5};
    r.containment_empty = true;
    return r;
  };
  struct Case {
    const char* name;
    Phase resolved;
    // Turns the placed record into what is on disk now; false: removed.
    std::function<bool(SessionRecord&)> now;
    KillRecovery outcome;
    bool state_kept;
  };
  const std::vector<Case> cases{
      {"live, removed meanwhile", Phase::running, [](SessionRecord&) { return false; }, KillRecovery::removed_meanwhile,
       false},
      {"finished, removed meanwhile", Phase::exited, [](SessionRecord&) { return false; },
       KillRecovery::removed_finished, false},
      {"live, ended meanwhile", Phase::running,
       [&](SessionRecord& r) {
         r = finished(r);
         return true;
       },
       KillRecovery::ended_meanwhile, true},
      {"finished", Phase::exited,
       [&](SessionRecord& r) {
         r = finished(r);
         return true;
       },
       KillRecovery::removed_finished, false},
      {"finished without proof, nothing left", Phase::exited,
       [&](SessionRecord& r) {
         r = finished(r);
         r.containment_empty = false;
         return true;
       },
       KillRecovery::removed_finished, false},
      {"broken, proven empty", Phase::running,
       [](SessionRecord& r) {
         r.containment_empty = true;
         return true;
       },
       KillRecovery::marked_broken, true},
      {"broken, nothing left", Phase::running,
       [](SessionRecord& r) {
         r.workload_pid = test::gone_pid();
         return true;
       },
       KillRecovery::removed_abandoned, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecord resolved = add(c.resolved, test::gone_pid(), c.name);
    if (phase_is_finished(c.resolved)) resolved = finished(resolved);
    save(resolved);
    ASSERT_TRUE(ensure_private_dir(paths_.runtime_session(resolved.id)));
    SessionRecord now = resolved;
    if (c.now(now)) {
      save(now);
    } else {
      ASSERT_TRUE(remove_session_state(paths_, resolved.id));
    }

    auto got = recover(resolved);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->outcome, c.outcome);
    EXPECT_EQ(got->record.id, resolved.id);
    EXPECT_EQ(state_present(resolved), c.state_kept);
    if (c.outcome == KillRecovery::ended_meanwhile) {
      EXPECT_EQ(reread(resolved), now);  // as its worker left it
    }
    if (c.outcome == KillRecovery::marked_broken) {
      const std::optional<SessionRecord> marked = reread(resolved);
      ASSERT_TRUE(marked);
      EXPECT_EQ(marked->phase, Phase::failed);
      EXPECT_EQ(marked->error, std::string(kBrokenWorkloadKilledError));
      EXPECT_FALSE(runtime_present(resolved));
    }
    if (c.outcome == KillRecovery::removed_abandoned) {
      EXPECT_EQ(got->checked, "no process of its user carrying its identity or in its workload's session is left");
    }
  }
}

// A broken session without a recorded cgroup is removed only once nothing
// of it can be seen: a workload that still runs keeps it, and the refusal
// says so.
TEST_F(KillRecoveries, ABrokenSessionWithALiveWorkloadAndNoCgroupIsKept) {
  SessionRecord r = add(Phase::running, test::gone_pid());
  test::Child workload = test::Child::spawn({"sleep", "1000"});
  r.workload_pid = static_cast<uint32_t>(workload.pid());
  test::write_workload_identity(paths_, r.id, workload.pid());
  save(r);

  auto refused = recover(r);
  ASSERT_FALSE(refused);
  const std::string id = r.id.to_string();
  EXPECT_EQ(refused.error().to_string(),
            cat("session ", id,
                " cannot be cleaned up: no containment of it is recorded, and it cannot be proven that no process of "
                "it is left: its workload pid ",
                workload.pid(), " still runs; when no process of it is left, `vo kill ", id,
                "` removes it; `vo forget ", id, " --force` forgets it now without signalling anything"));
  EXPECT_EQ(reread(r), r);
  EXPECT_TRUE(process_alive(workload.pid()));
}

// With a recorded cgroup, what is left of a broken session is killed, found
// there or not, and the record marked failed.
TEST_F(KillRecoveries, ABrokenSessionsCgroupIsEmptiedWhetherAWorkloadRunsOrNot) {
  if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  for (const bool workload_runs : {true, false}) {
    SCOPED_TRACE(workload_runs ? "workload runs" : "all gone");
    test::TestScope scope;
    SessionRecord r =
        test::placed_record(paths_, workspace(), "contained", Phase::running, 1, test::gone_pid(), scope.id);
    r.containment_cgroup = scope.dir;
    r.containment_cgroup_identity = scope.identity;
    std::optional<test::Child> workload;
    if (workload_runs) {
      workload.emplace(test::Child::spawn({"sleep", "1000"}));
      ASSERT_TRUE(test::move_to_cgroup(workload->pid(), scope.dir));
      r.workload_pid = static_cast<uint32_t>(workload->pid());
    }
    save(r);

    auto got = recover(r, 20s, scope.roots);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->outcome, KillRecovery::marked_broken);
    EXPECT_FALSE(test::cgroup_populated(scope.dir));
    if (workload) {
      auto status = workload->wait();
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFSIGNALED(*status));
    }
    const std::optional<SessionRecord> marked = reread(r);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->phase, Phase::failed);
    EXPECT_EQ(marked->containment_empty, true);
  }
}

// A live worker whose socket is there may just be slow: the exchange's
// error stands. One whose socket has gone is stopped, but only when what it
// leaves can be found afterwards.
TEST_F(KillRecoveries, ALiveWorkerIsStoppedOnlyWithoutItsSocketAndWithProofOfWhatItLeaves) {
  SessionRecord slow = add(Phase::running, std::nullopt, "slow");
  test::Child slow_worker = test::stand_in_worker(paths_, slow);
  save(slow);
  {
    test::FakeWorker socket(slow.socket_path,
                            [](const test::FakeWorker::Exchange&) { return test::FakeWorker::Answer::silence(); });
    auto kept = recover(slow);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().to_string(), "worker closed connection");
  }

  SessionRecord unlocated = add(Phase::running, std::nullopt, "unlocated");
  test::Child unlocated_worker = test::stand_in_worker(paths_, unlocated);
  save(unlocated);
  auto refused = recover(unlocated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), cat("session ", unlocated.id.to_string(),
                                             " has no authoritative containment locator; refusing to stop its "
                                             "worker or remove runtime evidence"));
  for (const auto* w : {&slow_worker, &unlocated_worker}) EXPECT_TRUE(process_alive(w->pid()));
  EXPECT_EQ(reread(slow), slow);
  EXPECT_EQ(reread(unlocated), unlocated);

  SessionRecord proven = add(Phase::running, std::nullopt, "proven");
  proven.containment_empty = true;
  test::Child proven_worker = test::stand_in_worker(paths_, proven);
  save(proven);
  auto stopped = recover(proven);
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(stopped->outcome, KillRecovery::stopped_and_removed);
  auto status = proven_worker.wait(0ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_FALSE(state_present(proven));
}

// A worker that has written its final record is in its orderly end: it is
// waited for, never signalled, and its session is removed only once it
// has gone.
TEST_F(KillRecoveries, AFinishedSessionsWorkerIsWaitedForNeverKilled) {
  SessionRecord r = add(Phase::exited, std::nullopt);
  r.exit = ExitInfo{0, std::nullopt, false, 5};
  r.containment_empty = true;
  test::Child worker = test::stand_in_worker(paths_, r);
  save(r);

  auto waited = recover(r, 50ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().to_string(), cat("worker pid ", worker.pid(), " of session ", r.id.to_string(),
                                            " is ending but did not end within 50 ms"));
  EXPECT_TRUE(process_alive(worker.pid()));
  EXPECT_EQ(reread(r), r);

  worker.kill(SIGTERM);  // it ends on its own
  auto removed = recover(r);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(removed->outcome, KillRecovery::removed_finished);
  EXPECT_FALSE(state_present(r));
}

}  // namespace
}  // namespace vorsa
