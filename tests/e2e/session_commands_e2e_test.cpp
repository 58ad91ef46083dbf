// The session commands of `vo` against real workers, started the way the
// client's start transaction starts them: a live session driven through
// every command, a raw-mode workload that shows the exact bytes it got, and
// workers that were stopped or SIGKILLed, with and without a cgroup.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "api/end/session_removal.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/history/history_recovery.hpp"
#include "support/session_records.hpp"
#include "worker_session.hpp"

namespace vorsa {
namespace {

using test::WorkerSession;

using test::contains;
using test::vo;

// Waits until `vo capture` shows `part`; the last capture.
std::string wait_for_output(const std::string& id, const std::string& part) {
  std::string shown;
  test::wait_until([&] {
    shown = vo({"capture", id}).out;
    return contains(shown, part);
  });
  return shown;
}

// The workload's process group outlives a SIGKILLed worker; it goes with
// the test.
struct WorkloadGroup {
  pid_t pgid = 0;
  ~WorkloadGroup() {
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
};

bool stopped(pid_t pid) {
  auto st = read_process_stat(pid);
  return st && *st && proc_state_stopped((*st)->state);
}

TEST(SessionCommandsEndToEnd, ALiveSessionThroughEveryCommand) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox);
  ASSERT_TRUE(s.wait_running()) << s.log();
  const std::string id = s.id.to_string();

  auto status = vo({"status", id});
  EXPECT_EQ(status.exit_code(), 0) << status.err;
  EXPECT_TRUE(contains(status.out, "state: running\n") && contains(status.out, "worker_reachable: true\n") &&
              !contains(status.out, "rpc_error"))
      << status.out;
  auto status_json = nlohmann::json::parse(vo({"--json", "status", id}).out);
  EXPECT_EQ(status_json["worker_alive"], true);
  EXPECT_EQ(status_json["worker_reachable"], true);
  EXPECT_EQ(status_json["workload_pid"], *s.record()->workload_pid);

  // The workload runs `vo` itself: it finds its session through the
  // environment the worker gave it.
  EXPECT_EQ(
      vo({"send", id, "echo mark-$((6*7)); " VO_BIN " whoami; " VO_BIN " state-report working", "--enter"}).exit_code(),
      0);
  const std::string shown = wait_for_output(id, "state: running");
  EXPECT_TRUE(contains(shown, "mark-42")) << shown;
  EXPECT_TRUE(contains(shown, "id: " + id)) << shown;
  EXPECT_TRUE(test::wait_until([&] { return s.record()->reported_state == "working"; }));
  EXPECT_TRUE(s.record()->reported_state_at_ms.has_value());
  EXPECT_TRUE(contains(vo({"capture", id, "--screen", "--plain"}).out, "mark-42"));

  // A pair another record holds is refused by the worker; a free one moves.
  SessionRecord other = test::placed_record(s.paths, sandbox.home(), "taken", Phase::exited, 0, test::gone_pid());
  test::write_placed_record(s.paths, other);
  auto taken = vo({"rename", id, "--tag", "taken"});
  EXPECT_EQ(taken.exit_code(), 1);
  EXPECT_EQ(taken.err, "vo: workspace+tag already belongs to session " + other.id.to_string() + "\n");
  auto renamed = vo({"rename", id, "--tag", "renamed"});
  EXPECT_EQ(renamed.exit_code(), 0) << renamed.err;
  EXPECT_EQ(renamed.out, sandbox.home() + ":renamed\n");
  EXPECT_EQ(s.record()->tag, "renamed");

  auto killed = vo({"kill", id, "--signal", "KILL"});
  EXPECT_EQ(killed.exit_code(), 0) << killed.err;
  EXPECT_EQ(killed.out + killed.err, "");
  ASSERT_TRUE(s.wait_exit());
  auto ended = vo({"status", id});
  EXPECT_EQ(ended.exit_code(), 0);
  EXPECT_TRUE(contains(ended.out, "state: exited\n") && contains(ended.out, "exit: code=None signal=Some(9)"))
      << ended.out;

  // What the worker left: the history tail and the last screen.
  EXPECT_TRUE(contains(vo({"capture", id}).out, "mark-42"));
  EXPECT_TRUE(contains(vo({"capture", id, "--screen", "--plain"}).out, "mark-42"));

  // The record placed for the rename, whose worker is gone too, goes with it.
  auto pruned = vo({"prune"});
  EXPECT_EQ(pruned.out, "removed " + id + "\nremoved " + other.id.to_string() + "\nremoved 2 session(s)\n");
  EXPECT_EQ(vo({"status", id}).err, "vo: no matching session\n");
}

TEST(SessionCommandsEndToEnd, SendDeliversExactBytesToARawModeWorkload) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox,
                  {.command = {"/bin/sh", "-c", "stty raw -echo && echo ready && head -c 16 | od -An -v -tx1"}});
  ASSERT_TRUE(s.wait_ready()) << s.log();
  const std::string id = s.id.to_string();

  // Refused input reaches nothing: the workload would count it.
  EXPECT_EQ(vo({"send", id, "--hex", "0"}).exit_code(), 1);
  auto hex = vo({"send", id, "--hex", "03 04 7f\n0d 0a\t00 ff 1b"});
  EXPECT_EQ(hex.exit_code(), 0) << hex.err;
  auto piped = vo({"--json", "send", id, "--stdin"}, std::string("\x11\x13\x1a\x1cq\r\n\0", 8));
  EXPECT_EQ(piped.exit_code(), 0) << piped.err;
  EXPECT_EQ(piped.out, "{\"bytes\":8,\"id\":\"" + id + "\"}\n");

  const std::string shown = wait_for_output(id, "00\n");
  EXPECT_TRUE(contains(shown, " 03 04 7f 0d 0a 00 ff 1b 11 13 1a 1c 71 0d 0a 00\n")) << shown;
}

// Sends that race a kill of their session: each succeeds, or fails saying
// that the session ended while its input was being sent, whichever step met
// the end (the terminal closed under the worker's write, the connection
// reset, the socket gone with the runtime directory); one that starts once
// the end is recorded is refused as ended. The workload never reads, so the
// terminal fills up and a send waits in the worker when the kill comes.
TEST(SessionCommandsEndToEnd, ASendThatRacesAKillSaysTheSessionEnded) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int raced = 0;
  for (int round = 0; round < 3 && Clock::now() < deadline; ++round) {
    SCOPED_TRACE(round);
    test::Sandbox sandbox;
    WorkerSession::Options o;
    o.command = {"/bin/sh", "-c", "stty raw -echo && echo ready && exec sleep 1000"};
    WorkerSession s(sandbox, o);
    ASSERT_TRUE(s.wait_ready()) << s.log();
    const std::string id = s.id.to_string();

    std::mutex mutex;
    std::vector<test::RunResult> sends;
    std::optional<Clock::time_point> under_way;  // since when a send has been running
    std::atomic<bool> killed{false};
    std::thread sender([&] {
      // Until one starts after the kill has returned.
      for (bool last = false; !last;) {
        last = killed.load();
        {
          std::lock_guard lock(mutex);
          under_way = Clock::now();
        }
        test::RunResult sent = vo({"send", id, std::string(65536, 'x')});
        std::lock_guard lock(mutex);
        sends.push_back(std::move(sent));
        under_way.reset();
      }
    });
    // A send has waited a while: the terminal is full.
    test::wait_until([&] {
      std::lock_guard lock(mutex);
      return under_way && Clock::now() - *under_way > std::chrono::seconds(1);
    });
    auto kill = vo({"kill", id, "--signal", "KILL"});
    killed.store(true);
    sender.join();
    EXPECT_EQ(kill.exit_code(), 0) << kill.err;
    ASSERT_TRUE(s.wait_exit());

    const std::string ended = "vo: session " + id + " ended while the input was being sent (";
    const std::string refused = "vo: session " + id + " has already exited";
    for (const test::RunResult& sent : sends) {
      if (sent.exit_code() == 0) continue;
      EXPECT_EQ(sent.exit_code(), 1);
      EXPECT_TRUE(sent.err.starts_with(ended) || sent.err.starts_with(refused)) << sent.err;
      if (sent.err.starts_with(ended)) ++raced;
    }
    EXPECT_TRUE(sends.back().err.starts_with(refused)) << sends.back().err;
  }
  EXPECT_GT(raced, 0);
}

// A workload that stops reading for 4 s once input arrives: the worker's
// write of a large send waits that long, past a plain request's 3 s read
// time-out, and the client reports the worker's answer.
TEST(SessionCommandsEndToEnd, ALargeSendToASlowReaderGetsTheWorkersAnswer) {
  test::Sandbox sandbox;
  WorkerSession s(
      sandbox, {.command = {"/bin/sh", "-c",
                            "stty raw -echo && echo ready && head -c 1 >/dev/null && sleep 4 && exec cat >/dev/null"}});
  ASSERT_TRUE(s.wait_ready()) << s.log();
  const std::string id = s.id.to_string();

  const auto began = std::chrono::steady_clock::now();
  auto sent = vo({"--json", "send", id, "--stdin"}, std::string(200000, 'x'));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(sent.exit_code(), 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"bytes\":200000,\"id\":\"" + id + "\"}\n");
  // Answered once the workload read again: the old time-out would have cut it.
  EXPECT_GT(took, std::chrono::seconds(3));
}

TEST(SessionCommandsEndToEnd, AWorkerKilledWithSigkillIsBrokenAndLeavesItsHistory) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox);
  ASSERT_TRUE(s.wait_running()) << s.log();
  const std::string id = s.id.to_string();
  WorkloadGroup workload{static_cast<pid_t>(*s.record()->workload_pid)};
  s.type("echo before-$((1+1))\n");
  const std::string history = s.record()->history_path;
  ASSERT_TRUE(test::wait_until(
      [&] { return contains(read_persisted_history_tail(history, std::nullopt).value_or(""), "before-2"); }));
  ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
  ASSERT_TRUE(s.wait_exit());

  auto status = vo({"status", id});
  EXPECT_EQ(status.exit_code(), 0) << status.err;
  EXPECT_TRUE(contains(status.out, "state: broken\n") && contains(status.out, "worker_alive: false\n") &&
              contains(status.out, "\nrpc_error: connect " + s.paths.socket(s.id) + ": "))
      << status.out;
  EXPECT_TRUE(contains(vo({"capture", id}).out, "before-2"));
  auto screen = vo({"capture", id, "--screen", "--plain"});
  EXPECT_EQ(screen.exit_code(), 1);
  EXPECT_EQ(screen.err, "vo: session " + id +
                            "'s worker is not running (state: broken); run `vo status` for details, `vo kill` to "
                            "reclaim it\n");

  // The workload went with its worker's terminal, and no process carries
  // the session's identity: nothing of it is left, and what `vo doctor`
  // advises cleans it up.
  ASSERT_TRUE(test::wait_until([&] { return !process_alive(workload.pgid); }));
  auto doctor = nlohmann::json::parse(vo({"--json", "doctor"}).out);
  std::string advice;
  for (const auto& check : doctor["checks"]) {
    if (check["name"] == "sessions" && check["broken_sessions"].size() == 1) {
      advice = check["broken_sessions"][0]["recovery"]["kill"];
    }
  }
  ASSERT_EQ(advice, "vo kill " + id);
  auto killed = vo({"kill", id});
  EXPECT_EQ(killed.exit_code(), 0) << killed.err;
  EXPECT_EQ(killed.err,
            "vo: removed broken session " + id + ": its worker pid " + std::to_string(s.pid()) +
                " is gone and no process of its user carrying its identity or in its workload's session is left\n");
  EXPECT_FALSE(s.record().has_value());
  EXPECT_FALSE(test::exists(s.paths.runtime_session(s.id)));
}

// A workload that outlives its SIGKILLed worker (it ignores the hang-up):
// without a cgroup nothing can claim where it is, so kill refuses and says
// what still runs, prune keeps the session, and forget removes the records
// and says what may survive.
TEST(SessionCommandsEndToEnd, AWorkloadThatOutlivesItsKilledWorkerIsNeverClaimedGone) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox, {.command = {"/bin/sh", "-c", "trap '' HUP; echo ready; /bin/sleep 600; exit 0"}});
  ASSERT_TRUE(s.wait_ready()) << s.log();
  const std::string id = s.id.to_string();
  WorkloadGroup workload{static_cast<pid_t>(*s.record()->workload_pid)};
  ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
  ASSERT_TRUE(s.wait_exit());

  const SessionRecord before = *s.record();
  auto refused = vo({"kill", id});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_TRUE(contains(refused.err, "vo: session " + id + " cannot be cleaned up: ")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "its workload pid " + std::to_string(workload.pgid) + " still runs; "))
      << refused.err;
  EXPECT_TRUE(contains(refused.err, " still names it (VORSA_SESSION_ID=" + id + ")")) << refused.err;
  EXPECT_TRUE(process_alive(workload.pgid));
  EXPECT_EQ(*s.record(), before);
  auto kept = vo({"prune"});
  EXPECT_EQ(kept.out, "no dead sessions to prune\n");
  EXPECT_EQ(kept.err, refused.err);  // kept as kill refuses it
  EXPECT_EQ(kept.exit_code(), 1);

  auto forgotten = vo({"forget", id, "--force"});
  EXPECT_EQ(forgotten.exit_code(), 0) << forgotten.err;
  EXPECT_TRUE(contains(forgotten.err, "so workload processes may survive")) << forgotten.err;
  EXPECT_FALSE(s.record().has_value());
  EXPECT_TRUE(process_alive(workload.pgid));
}

// A descendant of the workload started without the session's identity
// (env -u, env -i) outlives its SIGKILLed worker and the workload: it is
// found in the workload's session, so kill refuses and prune keeps the
// session until it is gone.
TEST(SessionCommandsEndToEnd, ADescendantWithoutTheIdentityIsFoundInTheWorkloadsSession) {
  for (const std::string prefix : {"env -u VORSA_SESSION_ID", "env -i"}) {
    SCOPED_TRACE(prefix);
    test::Sandbox sandbox;
    WorkerSession s(sandbox,
                    {.command = {"/bin/sh", "-c",
                                 prefix + " /bin/sh -c 'trap \"\" HUP; exec /bin/sleep 1000' & echo ready; wait"}});
    ASSERT_TRUE(s.wait_ready()) << s.log();
    const std::string id = s.id.to_string();
    const auto workload_pid = static_cast<pid_t>(*s.record()->workload_pid);
    WorkloadGroup workload{workload_pid};
    pid_t descendant = 0;
    ASSERT_TRUE(test::wait_until([&] {
      const std::string children =
          read_text_file(cat("/proc/", workload_pid, "/task/", workload_pid, "/children")).value_or("");
      descendant = static_cast<pid_t>(parse_u32(trim_ascii_whitespace(children)).value_or(0));
      return descendant > 0 &&
             read_text_file(cat("/proc/", descendant, "/cmdline")).value_or("").starts_with("/bin/sleep");
    }));
    ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
    ASSERT_TRUE(s.wait_exit());
    // The hang-up of the worker's terminal ends the workload, not the
    // descendant that ignores it.
    ASSERT_TRUE(test::wait_until([&] { return !process_alive(workload_pid); }));
    ASSERT_TRUE(process_alive(descendant));

    auto refused = vo({"kill", id});
    EXPECT_EQ(refused.exit_code(), 1);
    EXPECT_TRUE(contains(refused.err,
                         "it cannot be proven that no process of it is left: pid " + std::to_string(descendant) +
                             " still runs in the session of its workload pid " + std::to_string(workload_pid) + "; "))
        << refused.err;
    auto kept = vo({"prune"});
    EXPECT_EQ(kept.out, "no dead sessions to prune\n");
    EXPECT_EQ(kept.err, refused.err);  // kept as kill refuses it
    EXPECT_EQ(kept.exit_code(), 1);
    EXPECT_TRUE(s.record().has_value());

    ::kill(descendant, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !process_alive(descendant); }));
    auto killed = vo({"kill", id});
    EXPECT_EQ(killed.exit_code(), 0) << killed.err;
    EXPECT_EQ(killed.err,
              "vo: removed broken session " + id + ": its worker pid " + std::to_string(s.pid()) +
                  " is gone and no process of its user carrying its identity or in its workload's session is left\n");
    EXPECT_FALSE(s.record().has_value());
  }
}

// A running session under a CPU quota, in its own cgroup. Its workload
// outlives its worker: it ignores the hang-up of the worker's terminal.
class LimitedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
    cgroups_.emplace(sandbox_);
    WorkerSession::Options o;
    o.command = {"/bin/sh", "-c", "trap '' HUP; exec /bin/sleep 1000"};
    o.limits.cpu_quota_us = 50000;
    session_.emplace(sandbox_, o);
    ASSERT_TRUE(session_->wait_running()) << session_->log();
    running_ = *session_->record();
    id_ = running_.id.to_string();
    workload_.pgid = static_cast<pid_t>(*running_.workload_pid);
  }

  test::Sandbox sandbox_;
  std::optional<test::CgroupSetup> cgroups_;
  std::optional<WorkerSession> session_;
  SessionRecord running_;
  std::string id_;
  WorkloadGroup workload_;
};

TEST_F(LimitedSession, KillEmptiesTheCgroupOfASigkilledWorkerThenPruneRemovesIt) {
  WorkerSession& s = *session_;
  const std::string& id = id_;
  ASSERT_EQ(::kill(s.pid(), SIGKILL), 0);
  ASSERT_TRUE(s.wait_exit());
  // Its workload runs on in the cgroup: prune keeps it, and says that kill
  // ends what is left.
  auto kept = vo({"prune"});
  EXPECT_EQ(kept.out, "no dead sessions to prune\n");
  EXPECT_EQ(kept.exit_code(), 1);
  EXPECT_TRUE(contains(kept.err, "vo: session " + id + " cannot be cleaned up without signalling: ")) << kept.err;
  EXPECT_TRUE(kept.err.ends_with("; `vo kill " + id + "` ends what is left in its cgroup\n")) << kept.err;

  auto killed = vo({"kill", id, "--grace-ms", "0"});
  EXPECT_EQ(killed.exit_code(), 0) << killed.err;
  EXPECT_EQ(killed.err, "");
  EXPECT_FALSE(test::cgroup_populated(*running_.containment_cgroup));
  const SessionRecord marked = *s.record();
  EXPECT_EQ(marked.phase, Phase::failed);
  EXPECT_EQ(marked.containment_empty, true);
  EXPECT_EQ(marked.error, std::string(kBrokenWorkloadKilledError));

  // Prune keeps a session while its workload pid lives, until the orphan's
  // new parent has reaped it.
  ASSERT_TRUE(test::wait_until([&] { return !process_alive(workload_.pgid); }));
  auto pruned = vo({"prune"});
  EXPECT_EQ(pruned.out, "removed " + id + "\nremoved 1 session(s)\n");
  EXPECT_FALSE(s.record().has_value());
}

TEST(SessionCommandsEndToEnd, AStoppedWorkerIsAliveButUnreachable) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox);
  ASSERT_TRUE(s.wait_running()) << s.log();
  const std::string id = s.id.to_string();
  const ScopeExit resume([pid = s.pid()] { ::kill(pid, SIGCONT); });
  ASSERT_EQ(::kill(s.pid(), SIGSTOP), 0);
  ASSERT_TRUE(test::wait_until([&] { return stopped(s.pid()); }));
  const SessionRecord before = *s.record();

  auto status = vo({"--json", "status", id});
  EXPECT_EQ(status.exit_code(), 0) << status.err;
  auto doc = nlohmann::json::parse(status.out);
  EXPECT_EQ(doc["worker_alive"], true);
  EXPECT_EQ(doc["worker_reachable"], false);
  EXPECT_EQ(doc["rpc_error"], "no answer from the worker within 3 s: Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(contains(vo({"status", id}).out, "state: running\n"));
  // A test build takes vo's time-out from the environment (an attach test
  // relies on it).
  sandbox.set_env("VORSA_TEST_CONTROL_TIMEOUT_MS", "1200");
  EXPECT_TRUE(contains(vo({"status", id}).out, "rpc_error: no answer from the worker within 1200 ms:"));
  sandbox.set_env("VORSA_TEST_CONTROL_TIMEOUT_MS", std::nullopt);

  // The socket is still there: the worker may only be slow.
  auto killed = vo({"kill", id, "--grace-ms", "0"});
  EXPECT_EQ(killed.exit_code(), 1);
  EXPECT_EQ(killed.err.rfind("vo: ", 0), 0u);
  auto forgotten = vo({"forget", id, "--force"});
  EXPECT_EQ(forgotten.exit_code(), 1);
  EXPECT_EQ(forgotten.err, "vo: session " + id + " still has a live worker; refusing to forget it\n");
  auto captured = vo({"capture", id});
  EXPECT_EQ(captured.exit_code(), 1);
  EXPECT_TRUE(contains(captured.err, "refusing to return potentially stale persisted history")) << captured.err;
  EXPECT_EQ(*s.record(), before);

  ASSERT_EQ(::kill(s.pid(), SIGCONT), 0);
  // Resumed, it first works off the connections that queued while it was
  // stopped; it answers again once it has.
  EXPECT_TRUE(test::wait_until([&] { return contains(vo({"status", id}).out, "worker_reachable: true\n"); }));
  // The kill whose client reported its time-out is dropped, not carried out.
  EXPECT_TRUE(test::wait_until([&] { return contains(s.log(), "before its kill request"); })) << s.log();
  EXPECT_EQ(s.record()->phase, Phase::running);
  EXPECT_TRUE(contains(vo({"status", id}).out, "worker_reachable: true\n"));
}

TEST_F(LimitedSession, KillStopsAWorkerWhoseSocketIsGoneAndEmptiesItsCgroup) {
  WorkerSession& s = *session_;
  const std::string& id = id_;
  // Stopped, it cannot put its socket back.
  ASSERT_EQ(::kill(s.pid(), SIGSTOP), 0);
  ASSERT_TRUE(test::wait_until([&] { return stopped(s.pid()); }));
  ASSERT_EQ(::unlink(running_.socket_path.c_str()), 0);

  auto killed = vo({"kill", id});
  EXPECT_EQ(killed.exit_code(), 0) << killed.err;
  EXPECT_EQ(killed.err, "vo: killed session " + id + " (worker pid " + std::to_string(s.pid()) +
                            " was unreachable; containment cleanup confirmed)\n");
  auto exit = s.wait_exit(std::chrono::milliseconds(0));  // already gone when kill returned
  ASSERT_TRUE(exit);
  EXPECT_TRUE(WIFSIGNALED(*exit) && WTERMSIG(*exit) == SIGKILL);
  EXPECT_FALSE(test::cgroup_populated(*running_.containment_cgroup));
  const SessionRecord marked = *s.record();
  EXPECT_EQ(marked.phase, Phase::failed);
  EXPECT_EQ(marked.containment_empty, true);
}

// A workload that ignores the signal takes the whole grace; the client
// waits for the worker's answer that long, and a little more.
TEST(SessionCommandsEndToEnd, AKillWhoseGraceOutlastsTheUsualDeadlineSucceeds) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox, {.command = {"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}});
  ASSERT_TRUE(s.wait_ready()) << s.log();
  const std::string id = s.id.to_string();

  auto killed = vo({"kill", id, "--grace-ms", "3500"});
  EXPECT_EQ(killed.exit_code(), 0) << killed.err;
  EXPECT_EQ(killed.out + killed.err, "");
  ASSERT_TRUE(s.wait_exit());
  const SessionRecord ended = *s.record();
  EXPECT_EQ(ended.phase, Phase::exited);
  ASSERT_TRUE(ended.exit);
  EXPECT_EQ(ended.exit->signal, SIGKILL);
}

}  // namespace
}  // namespace vorsa
