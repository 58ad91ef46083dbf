/*
 * Places session records in a sandbox and compares the exact message check_worker_reachable gives
 * for each. The outcome follows from the recorded phase, whether the worker's pid is alive and
 * whether its socket file exists. The records are first checked as placed, and then two of them
 * are rewritten on disk while the old copies are passed in again.
 */
#include "lib/protocol/worker_reach.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/fs/private_dir.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

TEST(WorkerReach, ExplainsWhyAWorkerCannotBeAsked) {
  test::Sandbox sandbox;
  const Paths paths = *Paths::discover();
  const std::string ws = sandbox.path("a");
  // The test's own pid stands in for a worker that is surely running.
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // A live session has its socket file; the gone one has lost it.
  const SessionRecord live = test::placed_record(paths, ws, "live", Phase::running, 4, self);
  ASSERT_TRUE(ensure_private_dir(paths.runtime_session(live.id)));
  // An empty regular file is enough here: the check for the live session passes although nothing
  // listens on it.
  ASSERT_TRUE(open_file(live.socket_path, O_WRONLY | O_CREAT, 0600));
  const SessionRecord exited = test::placed_record(paths, ws, "exited", Phase::exited, 3, std::nullopt);
  const SessionRecord broken = test::placed_record(paths, ws, "broken", Phase::running, 2, test::gone_pid());
  const SessionRecord gone = test::placed_record(paths, ws, "gone", Phase::running, 1, self);

  EXPECT_TRUE(check_worker_reachable(live));
  auto message = [](const SessionRecord& r) {
    auto st = check_worker_reachable(r);
    return st ? std::string("ok") : st.error().to_string();
  };
  const std::string e = exited.id.to_string();
  EXPECT_EQ(message(exited), cat("session ", e, " has already exited (see `vo status ", e,
                                 "` for details); run `vo kill ", e, "` to remove it"));
  EXPECT_EQ(message(broken), cat("session ", broken.id.to_string(),
                                 "'s worker is not running (state: broken); run `vo status` for details, `vo kill` "
                                 "to reclaim it"));
  const std::string g = gone.id.to_string();
  EXPECT_EQ(message(gone), cat("session ", g, " looks alive (worker pid ", ::getpid(),
                               " running) but its control socket is gone (", gone.socket_path,
                               "); this usually means the worker's runtime directory was removed out from under it "
                               "-- run `vo kill ",
                               g, "` to force-clean the record, or investigate why that directory disappeared"));

  // A worker that ended after the copy in hand was read: the record as it
  // is now tells the ended session from a broken one.
  for (const SessionRecord& stale : {broken, gone}) {
    // Only the stored record changes; the copy passed to the check still says running. The message
    // can name the exit only if the record is read again. This has to come after the checks above,
    // whose messages it would change.
    SessionRecord ended = stale;
    ended.phase = Phase::exited;
    test::write_placed_record(paths, ended);
    const std::string id = stale.id.to_string();
    EXPECT_EQ(message(stale), cat("session ", id, " has already exited (see `vo status ", id,
                                  "` for details); run `vo kill ", id, "` to remove it"));
  }
}

}  // namespace
}  // namespace vorsa
