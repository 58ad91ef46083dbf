// The start's readiness wait against a stand-in worker on the control
// socket: how it names what is wrong with the answer to its ping.
#include "api/start/worker_readiness.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_worker.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

using test::FakeWorker;

// The process the record names as its worker; killed and reaped at the end.
struct StandInWorker {
  Child child = Child::spawn(SpawnPlan{"/bin/sleep", {"1000"}}).value();
  ~StandInWorker() { kill_and_reap_in_background(std::move(child)); }
};

// Each case puts one ping result behind the fake worker, runs the real wait against it and
// compares the whole error text, so a change of wording or of the order of the checks shows up
// here.
TEST(WorkerReadiness, AWrongAnswerToThePingNamesWhatItLacks) {
  test::Sandbox sandbox;
  const Paths paths = Paths::discover().value();
  StandInWorker worker;
  const SessionRecord record = test::placed_record(paths, sandbox.home(), "default", Phase::running, 1,
                                                   static_cast<uint32_t>(worker.child.pid()));
  // The wait below is handed only the paths and the id, not this record, so the record is written
  // out first.
  test::write_placed_record(paths, record);
  const std::string id = record.id.to_string();
  // A well-formed id, so that its case gets past parsing and fails only on the comparison with the
  // expected one.
  const std::string other = Uuid::new_v4().to_string();

  struct Case {
    nlohmann::json result;
    std::string error;  // empty: ready
  };
  // A field of the wrong type counts as omitted, and pong is judged before the id: {"id": 5,
  // "pong": false} is wrong in both and reports only pong.
  const std::vector<Case> cases{
      {{{"id", id}, {"pong", true}}, ""},
      {{{"id", id}}, "worker readiness response omitted pong"},
      {{{"id", id}, {"pong", "true"}}, "worker readiness response omitted pong"},
      {{{"id", 5}, {"pong", false}}, "worker readiness response omitted pong"},
      {nlohmann::json::array({true, id}), "worker readiness response omitted pong"},
      {{{"pong", true}}, "worker readiness response omitted session id"},
      {{{"id", 5}, {"pong", true}}, "worker readiness response omitted session id"},
      {{{"id", "nope"}, {"pong", true}},
       "parse worker readiness session id: " + Uuid::parse("nope").error().to_string()},
      {{{"id", other}, {"pong", true}}, "worker readiness response identified session " + other + ", expected " + id},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so the socket path is given up before the next case's worker takes
    // it.
    FakeWorker fake(record.socket_path,
                    [&](const FakeWorker::Exchange&) { return FakeWorker::Answer::success(c.result); });
    auto ready = wait_for_worker_ready(paths, record.id, worker.child, 10000, Deadline::Clock::now(), nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(ready) << ready.error().to_string();
      EXPECT_EQ(ready->id, record.id);
      continue;
    }
    // Stops here on an unexpected success, as the next line reads the error; the dumped result
    // tells which case it was.
    ASSERT_FALSE(ready) << c.result.dump();
    EXPECT_EQ(ready.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace vorsa
