// `vo doctor` against a real worker: healthy while it answers, listed while
// it is stopped past the status deadline, healthy again once resumed, and
// never listed once its session has ended.
#include <gtest/gtest.h>
#include <signal.h>

#include "lib/base/scope_exit.hpp"
#include "worker_session.hpp"

namespace vorsa {
namespace {

// Takes snapshots of the doctor command's JSON report while one worker goes through running,
// stopped, resumed and exited. Each snapshot comes from a fresh run of the program, so only the
// signals and input sent between runs can change the result. The healthy report is compared as a
// whole value, the stopped one field by field.
struct Doctor {
  int exit_code;
  std::string err;
  nlohmann::json sessions;  // the "sessions" entry
};

Doctor run_doctor() {
  test::RunResult r = test::run({VO_BIN, "--json", "doctor"});
  // With exceptions off, bad output parses to a discarded value, so the check below can print the
  // raw text instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_TRUE(doc.is_object()) << r.out << r.err;
  Doctor d{r.exit_code(), r.err, nullptr};
  // A missing "checks" key yields null, which loops zero times; sessions then stays null and the
  // caller's comparison fails.
  if (doc.is_object())
    for (const auto& c : doc["checks"])
      if (c["name"] == "sessions") d.sessions = c;
  return d;
}

TEST(DoctorEndToEnd, AStoppedWorkerIsListedWhileItCannotAnswer) {
  test::Sandbox sandbox;
  test::WorkerSession session(sandbox);
  ASSERT_TRUE(session.wait_running()) << session.log();
  const std::string id = session.id.to_string();
  const nlohmann::json healthy = {{"name", "sessions"},
                                  {"ok", true},
                                  {"detail", "1 session record(s), none broken"},
                                  {"broken_sessions", nlohmann::json::array()}};
  EXPECT_EQ(run_doctor().sessions, healthy);

  // Before the session's own end kills it.
  const ScopeExit resume([pid = session.pid()] { ::kill(pid, SIGCONT); });
  ASSERT_EQ(::kill(session.pid(), SIGSTOP), 0);
  // A successful kill only means the signal was sent, so wait until the process state shows the
  // stop.
  ASSERT_TRUE(test::wait_until([&] {
    auto st = read_process_stat(session.pid());
    return st && *st && proc_state_stopped((*st)->state);
  }));
  const Doctor stopped = run_doctor();
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.err, "vo: one or more doctor checks failed\n");
  EXPECT_EQ(stopped.sessions["ok"], false);
  // Must end the test on failure: indexing an empty const array below is undefined.
  ASSERT_EQ(stopped.sessions["broken_sessions"].size(), 1u) << stopped.sessions;
  const nlohmann::json& broken = stopped.sessions["broken_sessions"][0];
  EXPECT_EQ(broken["id"], id);
  EXPECT_EQ(broken["phase"], "running");
  EXPECT_EQ(broken["worker_alive"], true);
  EXPECT_EQ(broken["worker_reachable"], false);
  EXPECT_TRUE(broken["rpc_error"].is_string()) << broken;
  EXPECT_EQ(broken["recovery"],
            (nlohmann::json{{"kill", "vo kill " + id}, {"forget", "vo forget " + id + " --force"}}));

  ASSERT_EQ(::kill(session.pid(), SIGCONT), 0);
  EXPECT_EQ(run_doctor().sessions, healthy);

  session.type("exit\n");
  ASSERT_TRUE(session.wait_exit());
  ASSERT_EQ(session.record()->phase, Phase::exited);
  // The ended session's record still counts, so the detail still says 1.
  EXPECT_EQ(run_doctor().sessions, healthy);
}

}  // namespace
}  // namespace vorsa
