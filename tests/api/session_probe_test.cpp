// The session probe over records whose workers are played by real processes:
// this test process (alive, no identity file to contradict it), a reaped
// child (gone), and this process under an identity file that names another
// start time (disproved). The status exchange is a stand-in that answers for
// the chosen sessions, so that liveness and reachability vary apart.
#include "api/end/session_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "lib/base/json.hpp"
#include "lib/session/paths.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

// Only self is expected to count as alive. The other two both give worker_alive false, one because
// the process has gone, the other because a living pid belongs to a different process than the one
// recorded.
enum class Worker { self, gone, disproved };

class SessionProbe : public testing::Test {
 protected:
  SessionProbe() : paths_(Paths::discover().value()) {}

  SessionRecord record(const std::string& tag, Phase phase, Worker worker) {
    const pid_t self = ::getpid();
    SessionRecord r = test::placed_record(paths_, sandbox_.path("ws"), tag, phase, 1,
                                          worker == Worker::gone ? test::gone_pid() : static_cast<uint32_t>(self));
    // The pid is alive in this case, so the identity file alone tells the probe that it is not the
    // session's worker. It is written after the record because it is filed under the record's id.
    if (worker == Worker::disproved) test::write_worker_identity(paths_, r.id, self, 1);
    return r;
  }

  // Declared before paths_ because members are initialized in this order, and Paths::discover()
  // must run with the sandbox already set up.
  test::Sandbox sandbox_;
  Paths paths_;
};

// A session is reported when its phase is live and its worker is either not alive or does not
// answer. An answer does not excuse a dead worker, and a finished phase is passed over even when
// its worker is alive and silent.
TEST_F(SessionProbe, ReportsLiveSessionsThatAreDeadOrSilentAndNeverFinishedOnes) {
  struct Case {
    std::string tag;
    Phase phase;
    Worker worker;
    bool answers;
    bool reported;
  };
  const std::vector<Case> cases{
      {"healthy", Phase::running, Worker::self, true, false},
      {"silent", Phase::starting, Worker::self, false, true},
      {"dead", Phase::running, Worker::gone, false, true},
      {"dead-but-answering", Phase::exiting, Worker::gone, true, true},
      {"disproved-answering", Phase::running, Worker::disproved, true, true},
      {"exited", Phase::exited, Worker::gone, false, false},
      {"failed-live-worker", Phase::failed, Worker::self, false, false},
  };
  std::vector<SessionRecord> records;
  // Keyed by tag, as is the record lookup further down, so each case needs a tag of its own.
  std::set<std::string> answering;
  for (const Case& c : cases) {
    records.push_back(record(c.tag, c.phase, c.worker));
    if (c.answers) answering.insert(c.tag);
  }
  std::vector<std::string> asked;
  // Notes the tag before deciding, so refused calls are recorded too. The context goes in front of
  // the cause, giving the "connect <path>: Connection refused" text expected below.
  auto exchange = [&](const SessionRecord& r) -> Status {
    asked.push_back(r.tag);
    if (answering.count(r.tag)) return ok();
    return Error("Connection refused (os error 111)").context(cat("connect ", r.socket_path));
  };

  const std::vector<BrokenSession> broken = doctor_session_probe(records, exchange);

  // Every session of a live phase is asked, whatever its worker; no finished one.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"healthy", "silent", "dead", "dead-but-answering", "disproved-answering"}));
  std::vector<const Case*> want;
  for (const Case& c : cases)
    if (c.reported) want.push_back(&c);
  // Stops the test on a mismatch, since the loop indexes broken by position. Four cases are
  // expected, in the order of the records.
  ASSERT_EQ(broken.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Case& c = *want[i];
    const SessionRecord& r = *std::find_if(records.begin(), records.end(), [&](auto& x) { return x.tag == c.tag; });
    const BrokenSession& b = broken[i];
    EXPECT_EQ(b.id, r.id) << c.tag;
    EXPECT_EQ(b.selector, sandbox_.path("ws") + ":" + c.tag);
    EXPECT_EQ(b.phase, c.phase) << c.tag;
    // Liveness and reachability are separate: "silent" gives true and false, "dead-but-answering"
    // gives false and true.
    EXPECT_EQ(b.worker_alive, c.worker == Worker::self) << c.tag;
    EXPECT_EQ(b.worker_reachable(), c.answers) << c.tag;
    if (!c.answers) {
      EXPECT_EQ(b.rpc_error, cat("connect ", r.socket_path, ": Connection refused (os error 111)"));
    }
  }

  EXPECT_TRUE(doctor_session_probe({}, exchange).empty());
}

TEST(SessionProbeEntry, JsonNamesBothRecoveriesByTheFullId) {
  BrokenSession dead{.id = *Uuid::parse("0b5c3e3a-9f2e-4c1b-8d8e-2f4d6a1b7c90"),
                     .selector = "/w:t",
                     .phase = Phase::exiting,
                     .worker_alive = false,
                     .rpc_error = "connect /r/control.sock: No such file or directory (os error 2)"};
  // The raw string needs its own delimiter because the text contains a parenthesis followed by a
  // quote, which would end a plain one early.
  EXPECT_EQ(to_json_value(dead), nlohmann::json::parse(R"json({
    "id": "0b5c3e3a-9f2e-4c1b-8d8e-2f4d6a1b7c90",
    "phase": "exiting",
    "recovery": {"forget": "vo forget 0b5c3e3a-9f2e-4c1b-8d8e-2f4d6a1b7c90 --force",
                 "kill": "vo kill 0b5c3e3a-9f2e-4c1b-8d8e-2f4d6a1b7c90"},
    "rpc_error": "connect /r/control.sock: No such file or directory (os error 2)",
    "selector": "/w:t",
    "worker_alive": false,
    "worker_reachable": false})json"));
  // Clearing the error alone turns worker_reachable to true, so it is derived from rpc_error; the
  // key itself stays, as null.
  dead.rpc_error.reset();
  const nlohmann::json answering = to_json_value(dead);
  EXPECT_TRUE(answering["rpc_error"].is_null());
  EXPECT_EQ(answering["worker_reachable"], true);
}

}  // namespace
}  // namespace vorsa
