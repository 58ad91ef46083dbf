// The start-up guard's rollback, run in a forked child that stands in for
// the worker (a child subreaper, so that orphans of the workload come back
// to it), and the history-node check.
#include "worker/startup.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/json.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/process/process_tree.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"
#include "worker/worker_fixture.hpp"

namespace vorsa {
namespace {

TEST(StartupHistoryNode, OnlyAMissingPathOrARegularFileIsAccepted) {
  test::Sandbox sb;
  const std::string file = sb.path("state/file");
  ASSERT_TRUE(atomic_write_bytes(file, "x"));
  ASSERT_EQ(::mkdir(sb.path("state/dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(file.c_str(), sb.path("state/link").c_str()), 0);
  ASSERT_EQ(::symlink(sb.path("state/gone").c_str(), sb.path("state/dangling").c_str()), 0);
  EXPECT_TRUE(validate_existing_history_node(sb.path("state/none")));
  EXPECT_TRUE(validate_existing_history_node(file));
  for (const char* bad : {"state/dir", "state/link", "state/dangling"}) {
    auto st = validate_existing_history_node(sb.path(bad));
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().to_string(), "history path " + sb.path(bad) + " exists but is not a regular file");
  }
}

struct GuardFixture {
  test::Sandbox sandbox;
  Paths paths = test::sandbox_paths();
  Uuid id = Uuid::new_v4();
  std::string err = sandbox.path("stderr");

  // Runs `body` in a child subreaper with a written record, a runtime
  // directory holding the lock, a socket file and a left-over launch
  // environment; standard error goes to `err`.
  int run(const std::function<void(WorkerStartupGuard&)>& body) {
    test::Child child = test::Child::fork([&] {
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 2);
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 10;
      SessionRecord r = test::starting_record(paths, id, {"/bin/true"});
      test::write_record(paths, r);
      if (!ensure_private_dir(paths.runtime_session(id))) return 11;
      for (const char* name : {"/worker.lock", "/control.sock", "/launch-environment.json"}) {
        if (!atomic_write_bytes(paths.runtime_session(id) + name, "")) return 12;
      }
      WorkerStartupGuard guard(paths, r);
      body(guard);
      return 0;
    });
    auto st = child.wait();
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
  }

  // A workload whose child outlives it unless killed too.
  static void spawn_workload(WorkerStartupGuard& guard) {
    SpawnPlan cmd{"/bin/sh", {"-c", "sleep 1000 & exec sleep 1000"}};
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child);
    ASSERT_TRUE(test::wait_until([] {
      auto d = descendant_pids(static_cast<uint32_t>(::getpid()));
      return d && d->size() == 2;
    }));
    const std::shared_ptr<ChildSlot> slot = guard.track_workload();
    MutexLock lock(slot->mutex);
    slot->child.emplace(std::move(*child));
  }

  SessionRecord record() { return read_record(paths.record(id)).value(); }
};

TEST(WorkerStartupGuard, RollbackKillsReapsProvesEmptyRecordsFailedAndRemovesTheRuntimeDirectory) {
  GuardFixture f;
  ASSERT_EQ(f.run([](WorkerStartupGuard& guard) {
    GuardFixture::spawn_workload(guard);
    guard.rollback(Error("boom").context("open history"));
    // Nothing of the session is left, and nothing is left to reap.
    auto left = descendant_pids(static_cast<uint32_t>(::getpid()));
    if (!left || !left->empty()) ::_exit(20);
  }),
            0)
      << *read_text_file(f.err);
  SessionRecord r = f.record();
  EXPECT_EQ(r.phase, Phase::failed);
  EXPECT_EQ(r.error, "open history: boom");
  EXPECT_EQ(r.containment_empty, true);
  EXPECT_FALSE(test::exists(f.paths.runtime_session(f.id)));
  EXPECT_EQ(*read_text_file(f.err), "");
}

TEST(WorkerStartupGuard, AGuardLeftArmedRollsBackOnDropAndADisarmedOneDoesNothing) {
  GuardFixture f;
  ASSERT_EQ(f.run([](WorkerStartupGuard&) {}), 0);
  EXPECT_EQ(f.record().error, "worker startup aborted before commit");
  EXPECT_EQ(f.record().phase, Phase::failed);

  GuardFixture g;
  ASSERT_EQ(g.run([](WorkerStartupGuard& guard) { guard.disarm(); }), 0);
  EXPECT_EQ(g.record().phase, Phase::starting);
  EXPECT_TRUE(test::exists(g.paths.socket(g.id)));
}

TEST(WorkerStartupGuard, AnUnwritableRollbackRecordIsReportedAndEverythingStaysAsEvidence) {
  GuardFixture f;
  ASSERT_EQ(f.run([&](WorkerStartupGuard& guard) {
    // session.json becomes a directory: the atomic rename over it fails.
    ::unlink(f.paths.record(f.id).c_str());
    ::mkdir(f.paths.record(f.id).c_str(), 0700);
    guard.rollback(Error("boom"));
  }),
            0);
  const std::string err = *read_text_file(f.err);
  EXPECT_EQ(err.rfind("vorsa worker: persist startup rollback: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(test::exists(f.paths.socket(f.id)));
  EXPECT_TRUE(test::exists(f.paths.worker_lock(f.id)));
}

}  // namespace
}  // namespace vorsa
