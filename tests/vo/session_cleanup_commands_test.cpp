// `vo kill`, `prune` and `forget` as the built program runs them, against
// crafted records: a FakeWorker where a worker answers, a stand-in child
// with a published identity where an unreachable worker must be stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "api/end/session_removal.hpp"
#include "lib/base/integer.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/proc.hpp"
#include "session_command_fixture.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/sandbox_processes.hpp"

namespace vorsa {
namespace {

using test::FakeWorker;

class CleanupCommands : public test::SessionCommandTest {
 protected:
  // A stand-in worker process whose identity is published for `r`.
  test::Child stand_in(SessionRecord& r, const std::vector<std::string>& argv = {"sleep", "1000"}) {
    test::Child child = test::stand_in_worker(paths_, r, argv);
    save(r);
    return child;
  }

  // A process that carries the session's identity in its environment, as
  // every process of its workload does; returned once /proc shows it.
  test::Child carrier(const SessionRecord& r) { return test::identity_carrier(r.id); }

  // Both directories of the session, the runtime one created when missing.
  void make_runtime_dir(const SessionRecord& r) { ASSERT_TRUE(ensure_private_dir(paths_.runtime_session(r.id))); }
  // The launch's secrets, as a start leaves them until its worker reads them.
  void leave_launch_environment(const SessionRecord& r) {
    make_runtime_dir(r);
    test::write_file(paths_.launch_environment(r.id), "{\"TOKEN\": \"secret\"}");
  }
  // The line by which `vo kill` refuses, and `vo prune` keeps, a session
  // without a recorded containment that `doubt` keeps from being proven
  // empty.
  static std::string cannot_clean_up(const SessionRecord& r, const std::string& doubt) {
    const std::string id = r.id.to_string();
    return "vo: session " + id +
           " cannot be cleaned up: no containment of it is recorded, and it cannot be proven that no process of it "
           "is left: " +
           doubt + "; when no process of it is left, `vo kill " + id + "` removes it; `vo forget " + id +
           " --force` forgets it now without signalling anything\n";
  }
  static std::string names_it(const SessionRecord& r, pid_t pid) {
    return "the environment of pid " + std::to_string(pid) + " still names it (VORSA_SESSION_ID=" + r.id.to_string() +
           ")";
  }
  bool state_present(const SessionRecord& r) const { return test::exists(paths_.state_session(r.id)); }
  bool runtime_present(const SessionRecord& r) const { return test::exists(paths_.runtime_session(r.id)); }
};

TEST_F(CleanupCommands, KillNamesSignalsAndChecksTheGraceBeforeAskingTheWorker) {
  SessionRecord r = add(Phase::running, std::nullopt);
  // A worker answers a kill once its workload is gone, and then ends: a
  // stand-in for each kill, ended as it answers.
  std::atomic<pid_t> ending{0};
  FakeWorker worker(r.socket_path, [&](const FakeWorker::Exchange&) {
    ::kill(ending.load(), SIGTERM);
    return FakeWorker::Answer::success({{"signalled", true}});
  });
  std::vector<test::Child> ended;
  auto next_worker = [&] {
    ended.push_back(stand_in(r));
    ending.store(ended.back().pid());
  };
  const std::string id = r.id.to_string();
  const std::vector<std::pair<std::vector<std::string>, int>> accepted{
      {{}, 15},
      {{"--signal", " KILL\t"}, 9},
      {{"--signal", "SIGterm"}, 15},
      {{"--signal", "SIGSIGINT"}, 2},
      {{"--signal", "usr1"}, 10},
      {{"--signal", "+9"}, 9},
      {{"--signal", "64"}, 64},
      {{"--signal", "HUP", "--grace-ms", "30000"}, 1},
  };
  for (const auto& [extra, number] : accepted) {
    std::vector<std::string> args{"kill", id};
    args.insert(args.end(), extra.begin(), extra.end());
    next_worker();
    auto run = vo(args);
    EXPECT_EQ(run.exit_code(), 0) << number << ": " << run.err;
    EXPECT_EQ(run.out + run.err, "");
    const auto kill = std::get<op::Kill>(worker.exchanges().back().request.op);
    EXPECT_EQ(kill.signal, number);
    EXPECT_EQ(kill.grace_ms, extra.size() == 4 ? 30000u : 2000u);
  }
  next_worker();
  auto json = vo({"--json", "kill", id, "--signal", "KILL"});
  EXPECT_EQ(json.out, "{\"id\":\"" + id + "\",\"signal\":9}\n");

  const size_t asked = worker.exchanges().size();
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
      {{"--signal", "sigterm"}, "unknown signal sigterm"},
      {{"--signal", " FOO "}, "unknown signal FOO"},
      {{"--signal", "TERM 1"}, "unknown signal \"TERM 1\""},
      {{"--signal", ""}, "unknown signal \"\""},
      {{"--signal", "0"}, "signal out of range"},
      {{"--signal", "65"}, "signal out of range"},
      {{"--signal=-9"}, "signal out of range"},
      {{"--signal", "99999999999"}, "signal out of range"},
      {{"--grace-ms", "30001"}, "kill grace exceeds maximum of 30000 ms"},
  };
  for (const auto& [extra, message] : refused) {
    std::vector<std::string> args{"kill", id};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = vo(args);
    EXPECT_EQ(run.exit_code(), 1) << message;
    EXPECT_EQ(run.err, "vo: " + message + "\n");
  }
  EXPECT_EQ(worker.exchanges().size(), asked);
}

TEST_F(CleanupCommands, KillRemovesAFinishedSessionAndMarksABrokenOne) {
  SessionRecord exited = add(Phase::exited, test::gone_pid());
  exited.exit = ExitInfo{0, std::nullopt, false, 5};
  save(exited);
  make_runtime_dir(exited);
  auto removed = vo({"kill", exited.id.to_string()});
  EXPECT_EQ(removed.exit_code(), 0) << removed.err;
  EXPECT_EQ(removed.err, "vo: removed exited session " + exited.id.to_string() + "\n");
  EXPECT_FALSE(state_present(exited));
  EXPECT_FALSE(runtime_present(exited));

  // A broken session without proof or locator, a process of which may
  // still run: nothing can be claimed.
  SessionRecord unproven = add(Phase::running, test::gone_pid(), "unproven");
  test::Child survivor = carrier(unproven);
  const std::string unproven_id = unproven.id.to_string();
  auto refused = vo({"kill", unproven_id});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.err, "vo: session " + unproven_id +
                             " cannot be cleaned up: no containment of it is recorded, and it cannot be proven that no "
                             "process of it is left: the environment of pid " +
                             std::to_string(survivor.pid()) + " still names it (VORSA_SESSION_ID=" + unproven_id +
                             "); when no process of it is left, `vo kill " + unproven_id + "` removes it; `vo forget " +
                             unproven_id + " --force` forgets it now without signalling anything\n");
  EXPECT_EQ(reread(unproven), unproven);

  SessionRecord broken = add(Phase::running, test::gone_pid(), "broken");
  broken.containment_empty = true;
  save(broken);
  make_runtime_dir(broken);
  auto marked = vo({"--json", "kill", broken.id.to_string()});
  EXPECT_EQ(marked.exit_code(), 0) << marked.err;
  EXPECT_EQ(marked.err, "");
  EXPECT_EQ(marked.out, "{\"id\":\"" + broken.id.to_string() + "\",\"signal\":15}\n");
  auto after = reread(broken);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, Phase::failed);
  EXPECT_EQ(after->containment_empty, true);
  EXPECT_EQ(after->error, "worker died without recording workload exit; workload killed by `vo kill`");
  EXPECT_GE(after->updated_at_ms, broken.updated_at_ms);
  EXPECT_FALSE(runtime_present(broken));

  auto second = vo({"kill", broken.id.to_string()});
  EXPECT_EQ(second.exit_code(), 0) << second.err;
  EXPECT_EQ(second.err, "vo: removed failed session " + broken.id.to_string() + "\n");
  EXPECT_FALSE(state_present(broken));
}

TEST_F(CleanupCommands, KillStopsAnUnreachableWorkerOnlyWithProofOfWhatItLeaves) {
  // Socket gone, containment neither proven nor located: nothing is signalled.
  SessionRecord unlocated = add(Phase::running, std::nullopt);
  test::Child unlocated_worker = stand_in(unlocated);
  auto refused = vo({"kill", unlocated.id.to_string()});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.err, "vo: session " + unlocated.id.to_string() +
                             " has no authoritative containment locator; refusing to stop its worker or remove "
                             "runtime evidence\n");
  EXPECT_TRUE(process_alive(unlocated_worker.pid()));
  EXPECT_TRUE(state_present(unlocated));

  // A socket that is there but serves nothing: the worker may just be slow.
  SessionRecord slow = add(Phase::running, std::nullopt, "slow");
  test::Child slow_worker = stand_in(slow);
  {
    FakeWorker silent(slow.socket_path, [](const FakeWorker::Exchange&) { return FakeWorker::Answer::silence(); });
    auto kept = vo({"kill", slow.id.to_string()});
    EXPECT_EQ(kept.exit_code(), 1);
    EXPECT_EQ(kept.err, "vo: worker closed connection\n");
  }
  EXPECT_TRUE(process_alive(slow_worker.pid()));
  EXPECT_EQ(reread(slow), slow);

  // Proven empty: the worker is killed and seen gone, then its state goes.
  SessionRecord proven = add(Phase::running, std::nullopt, "proven");
  proven.containment_empty = true;
  test::Child proven_worker = stand_in(proven);
  make_runtime_dir(proven);
  auto removed = vo({"kill", proven.id.to_string()});
  EXPECT_EQ(removed.exit_code(), 0) << removed.err;
  EXPECT_EQ(removed.err, "vo: removed session " + proven.id.to_string() + " after stopping unreachable worker pid " +
                             std::to_string(proven_worker.pid()) + "\n");
  // Already ended when the command returned: reaped without waiting.
  auto ended = proven_worker.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
  EXPECT_FALSE(state_present(proven));
  EXPECT_FALSE(runtime_present(proven));
}

// Two kills of one session: the other one's worker ends the session, or
// another command removes it, after this kill read it as live and before
// its exchange could finish. The FakeWorker plays the other side when
// asked, then hangs up: this kill's exchange fails on a session that is no
// longer what it read.
TEST_F(CleanupCommands, AKillThatLosesARaceCountsTheEndOrTheRemovalAsDone) {
  const std::optional<std::string> uncontained = test::program_cgroup_tests_unavailable();
  struct Case {
    std::string name;
    bool contained;  // a recorded cgroup (gone with its scope)
    bool removed;    // removed rather than ended
  };
  const std::vector<Case> cases{{"ended", false, false}, {"ended-contained", true, false}, {"removed", false, true}};
  for (const Case& c : cases) {
    if (c.contained && uncontained) continue;  // needs the test mount: the other cases still run
    SessionRecord r = add(Phase::running, std::nullopt, c.name);
    if (c.contained) {
      // `vo` looks at the test mount (a test build's seam).
      sandbox_.set_env("VORSA_TEST_CGROUP_ROOT", test::kTestCgroupMount);
      const ProcessRoots roots{.cgroup_root = test::kTestCgroupMount};
      r.containment_cgroup = roots.cgroup_root + "/" + cgroup_scope_name(r.id);
      r.containment_cgroup_identity = current_cgroup_identity(roots).value();
    }
    make_runtime_dir(r);
    test::Child worker = stand_in(r);
    SessionRecord ended = r;
    ended.phase = Phase::exited;
    ended.exit = ExitInfo{std::nullopt, SIGTERM, false, 5};
    ended.containment_empty = true;
    FakeWorker other(r.socket_path, [&](const FakeWorker::Exchange&) {
      worker.kill(SIGKILL);
      (void)worker.wait();
      if (c.removed) {
        std::filesystem::remove_all(paths_.state_session(r.id));
        std::filesystem::remove_all(paths_.runtime_session(r.id));
      } else {
        save(ended);
        ::unlink(r.socket_path.c_str());
      }
      return FakeWorker::Answer::silence();
    });
    const std::string id = r.id.to_string();
    auto run = vo({"--json", "kill", id});
    EXPECT_EQ(run.exit_code(), 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "{\"id\":\"" + id + "\",\"signal\":15}\n") << c.name;
    if (c.removed) {
      EXPECT_EQ(run.err, "vo: session " + id + " was removed meanwhile\n") << c.name;
      EXPECT_FALSE(state_present(r)) << c.name;
    } else {
      EXPECT_EQ(run.err, "vo: session " + id + " ended meanwhile (exited); counted as killed\n") << c.name;
      // The record stays as the worker that ended it left it.
      EXPECT_EQ(reread(r), ended) << c.name;
    }
  }
}

// Sessions that nobody will end any more, every process of which is
// provably gone: a start killed before its worker ran, a worker killed
// outright whose workload went with it, a worker that died before proving
// its containment empty. Other processes starting all the while (a build
// on the same machine) do not keep them.
TEST_F(CleanupCommands, KillAndPruneCleanUpASessionWhoseProcessesAreProvablyGone) {
  const test::ForkLoad load;
  struct Case {
    std::string name;
    std::function<SessionRecord()> place;
    std::string removed;  // what `vo kill` says after "vo: removed "
  };
  const std::vector<Case> cases{
      {"interrupted-start",
       [&] {
         SessionRecord r = add(Phase::starting, std::nullopt, "start");
         r.containment_empty = false;
         save(r);
         EXPECT_TRUE(ensure_private_dir(paths_.runtime_session(r.id)));
         test::write_file(paths_.start_lock(r.id), "");  // free: its start is over
         return r;
       },
       "broken session {id}: its start ended before any worker took it over"},
      {"killed-worker",
       [&] {
         SessionRecord r = add(Phase::running, test::gone_pid(), "worker");
         r.workload_pid = test::gone_pid();
         r.containment_empty = false;
         save(r);
         return r;
       },
       "broken session {id}: its worker pid {pid} is gone and no process of its user carrying its identity or in its "
       "workload's "
       "session is left"},
      {"unproven-exit",
       [&] {
         SessionRecord r = add(Phase::exited, test::gone_pid(), "exited");
         r.workload_pid = test::gone_pid();
         r.exit = ExitInfo{0, std::nullopt, false, 5};
         r.containment_empty = false;
         save(r);
         return r;
       },
       "exited session {id}"},
  };
  for (const std::string command : {"kill", "prune"}) {
    for (const Case& c : cases) {
      const SessionRecord r = c.place();
      leave_launch_environment(r);
      const std::string id = r.id.to_string();
      auto run = vo(command == "kill" ? std::vector<std::string>{"kill", id} : std::vector<std::string>{"prune"});
      EXPECT_EQ(run.exit_code(), 0) << command << " " << c.name << ": " << run.err;
      if (command == "kill") {
        std::string said = "vo: removed " + c.removed + "\n";
        said.replace(said.find("{id}"), 4, id);
        if (const size_t at = said.find("{pid}"); at != std::string::npos) {
          said.replace(at, 5, std::to_string(*r.worker_pid));
        }
        EXPECT_EQ(run.err, said) << c.name;
      } else {
        EXPECT_EQ(run.out, "removed " + id + "\nremoved 1 session(s)\n") << c.name;
        EXPECT_EQ(run.err, "") << c.name;
      }
      EXPECT_FALSE(state_present(r)) << command << " " << c.name;
      EXPECT_FALSE(runtime_present(r)) << command << " " << c.name;
    }
  }
}

// Where a process of the session may be left, nothing is claimed: the
// refusal says what is not known, prune keeps the session, the launch's
// secrets go all the same, and once the doubt is gone `vo kill` cleans it
// up; `vo forget --force` works meanwhile.
TEST_F(CleanupCommands, KillSaysWhatKeepsItFromProvingASessionGone) {
  // Processes left in a workload's session, which are no child of this
  // process: ended and waited for with the doubt.
  std::vector<pid_t> strays;
  // A descendant of a workload that has ended, started as `prefix` runs
  // it: it stays in the workload's session, whatever its environment.
  auto in_workload_session = [&](const SessionRecord& r, const std::string& prefix) {
    const std::string pid_file = sandbox_.path("descendant.pid");
    test::Child leader =
        test::Child::spawn({"setsid", "/bin/sh", "-c", prefix + " /bin/sleep 1000 & echo $! > " + pid_file});
    EXPECT_TRUE(leader.wait());
    std::string text;
    EXPECT_TRUE(test::wait_until([&] {
      text = read_text_file(pid_file).value_or("");
      return !text.empty() && text.back() == '\n';
    }));
    const auto descendant = std::stoi(text);
    std::filesystem::remove(pid_file);
    strays.push_back(descendant);
    const auto stat = read_process_stat(descendant);
    EXPECT_TRUE(stat && *stat);
    const uint32_t session = (stat && *stat) ? (*stat)->session : 0;
    EXPECT_FALSE(process_alive(session));  // the workload has ended
    SessionRecord with = r;
    with.workload_pid = session;
    save(with);
    return "pid " + std::to_string(descendant) + " still runs in the session of its workload pid " +
           std::to_string(session);
  };
  struct Case {
    std::string name;
    std::function<SessionRecord()> place;
    // Makes the doubt and returns what it is in words; ending the returned
    // holder ends the doubt.
    std::function<std::string(const SessionRecord&, std::optional<test::Child>&, std::optional<FileLock>&)> doubt;
  };
  const std::vector<Case> cases{
      {"workload", [&] { return add(Phase::running, test::gone_pid(), "workload"); },
       [&](const SessionRecord& r, std::optional<test::Child>& process, std::optional<FileLock>&) {
         process.emplace(test::Child::spawn({"sleep", "1000"}));
         SessionRecord with = r;
         with.workload_pid = static_cast<uint32_t>(process->pid());
         save(with);
         test::write_workload_identity(paths_, r.id, process->pid());
         return "its workload pid " + std::to_string(process->pid()) + " still runs";
       }},
      {"descendant without the identity", [&] { return add(Phase::running, test::gone_pid(), "env-u"); },
       [&](const SessionRecord& r, std::optional<test::Child>&, std::optional<FileLock>&) {
         return in_workload_session(r, "env -u VORSA_SESSION_ID");
       }},
      {"descendant with an empty environment", [&] { return add(Phase::running, test::gone_pid(), "env-i"); },
       [&](const SessionRecord& r, std::optional<test::Child>&, std::optional<FileLock>&) {
         return in_workload_session(r, "env -i");
       }},
      {"worker-lock", [&] { return add(Phase::starting, std::nullopt, "lock"); },
       [&](const SessionRecord& r, std::optional<test::Child>&, std::optional<FileLock>& lock) {
         lock.emplace(FileLock::exclusive(paths_.worker_lock(r.id), false).value());
         return "a worker holds " + paths_.worker_lock(r.id);
       }},
  };
  for (const Case& c : cases) {
    const SessionRecord placed = c.place();
    std::optional<test::Child> process;
    std::optional<FileLock> lock;
    const std::string doubt = c.doubt(placed, process, lock);
    const SessionRecord r = *reread(placed);
    leave_launch_environment(r);
    const std::string id = r.id.to_string();

    auto refused = vo({"kill", id});
    EXPECT_EQ(refused.exit_code(), 1) << c.name;
    EXPECT_EQ(refused.err, "vo: session " + id +
                               " cannot be cleaned up: no containment of it is recorded, and it cannot be proven "
                               "that no process of it is left: " +
                               doubt + "; when no process of it is left, `vo kill " + id + "` removes it; `vo forget " +
                               id + " --force` forgets it now without signalling anything\n")
        << c.name;
    EXPECT_EQ(reread(r), r) << c.name;
    // Prune keeps it and says so as kill does; a worker that may still be
    // starting it keeps it in silence.
    auto kept = vo({"prune"});
    EXPECT_EQ(kept.out, "no dead sessions to prune\n") << c.name;
    EXPECT_EQ(kept.err, lock ? "" : refused.err) << c.name;
    EXPECT_EQ(kept.exit_code(), lock ? 0 : 1) << c.name;
    EXPECT_EQ(reread(r), r) << c.name;
    // A worker that may still start needs the launch's secrets; any other
    // session has no use for them.
    EXPECT_EQ(test::exists(paths_.launch_environment(r.id)), lock.has_value()) << c.name;

    process.reset();
    lock.reset();
    for (pid_t stray : strays) {
      ::kill(stray, SIGKILL);
      EXPECT_TRUE(test::wait_until([&] { return !process_alive(stray); })) << c.name;
    }
    strays.clear();
    auto removed = vo({"kill", id});
    EXPECT_EQ(removed.exit_code(), 0) << c.name << ": " << removed.err;
    EXPECT_FALSE(state_present(r)) << c.name;
    EXPECT_FALSE(runtime_present(r)) << c.name;
  }
}

// A workload pid that another process holds now is no trace of the
// session: its identity, or without one what every workload is (the leader
// of its own session), tells them apart, and kill and prune clean the
// session up as if the pid were free.
TEST_F(CleanupCommands, AWorkloadPidHeldByAnotherProcessKeepsNoSession) {
  test::Child other = test::Child::spawn({"sleep", "1000"});
  const std::string pid = std::to_string(other.pid());
  const std::pair<const char*, bool> cases[] = {{"identity of another start", true}, {"no identity", false}};
  for (const std::string command : {"kill", "prune"}) {
    for (const auto& [name, identity] : cases) {
      SCOPED_TRACE(command + ", " + name);
      SessionRecord r = add(Phase::running, test::gone_pid(), "reused");
      r.workload_pid = static_cast<uint32_t>(other.pid());
      save(r);
      if (identity) test::write_workload_identity(paths_, r.id, other.pid(), 1);
      EXPECT_FALSE(r.workload_alive());
      const std::string id = r.id.to_string();
      auto run = command == "kill" ? vo({"kill", id}) : vo({"prune"});
      EXPECT_EQ(run.exit_code(), 0) << run.err;
      if (command == "kill") {
        EXPECT_EQ(run.err, "vo: removed broken session " + id + ": its worker pid " + std::to_string(*r.worker_pid) +
                               " is gone and no process of its user carrying its identity is left\n");
      } else {
        EXPECT_EQ(run.out, "removed " + id + "\nremoved 1 session(s)\n");
      }
      EXPECT_FALSE(state_present(r));
    }
  }
  EXPECT_TRUE(process_alive(other.pid()));
}

// The worker answered but has not ended by the answer's deadline: the kill
// says so and fails. One whose identity cannot be proven cannot be waited
// for: the kill fails without waiting.
TEST_F(CleanupCommands, KillFailsWhenTheAnsweringWorkerDoesNotEnd) {
  SessionRecord r = add(Phase::running, std::nullopt);
  test::Child lingering = stand_in(r);
  FakeWorker worker(r.socket_path, [](const FakeWorker::Exchange&) {
    return FakeWorker::Answer::success({{"signalled", true}});
  });
  const std::string id = r.id.to_string();
  auto run = vo({"kill", id, "--grace-ms", "0"});
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.err, "vo: worker pid " + std::to_string(lingering.pid()) + " of session " + id +
                         " answered the kill but did not end within 3 s\n");
  EXPECT_TRUE(process_alive(lingering.pid()));

  SessionRecord unproven = add(Phase::running, self(), "unproven");
  FakeWorker answering(unproven.socket_path, [](const FakeWorker::Exchange&) {
    return FakeWorker::Answer::success({{"signalled", true}});
  });
  auto refused = vo({"kill", unproven.id.to_string(), "--grace-ms", "0"});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.err.rfind("vo: cannot wait for worker pid " + std::to_string(self()) + " of session " +
                                  unproven.id.to_string() + " to end: session " + unproven.id.to_string() +
                                  " has no trustworthy recorded worker identity; refusing to signal pid ",
                              0),
            0u)
      << refused.err;
  EXPECT_EQ(answering.exchanges().size(), 1u);
}

// A worker that has written its final record and taken its socket away is
// ending on its own: `vo kill` waits for it, never kills it, and then
// removes the finished session.
TEST_F(CleanupCommands, KillWaitsForAWorkerInItsOrderlyEnd) {
  SessionRecord r = add(Phase::exited, std::nullopt);
  r.exit = ExitInfo{0, std::nullopt, false, 5};
  r.containment_empty = true;
  test::Child ending = stand_in(r, {"sleep", "1"});
  make_runtime_dir(r);
  auto run = vo({"kill", r.id.to_string()});
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_EQ(run.err, "vo: removed exited session " + r.id.to_string() + "\n");
  auto ended = ending.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  EXPECT_FALSE(state_present(r));
  EXPECT_FALSE(runtime_present(r));
}

// A v1 freezer holds a SIGKILLed process in the kernel until it is thawed:
// a worker that cannot end yet.
class FrozenProcess {
 public:
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "needs root";
    if (!test::exists("/sys/fs/cgroup/freezer/cgroup.procs")) return "no cgroup-v1 freezer at /sys/fs/cgroup/freezer";
    return std::nullopt;
  }
  explicit FrozenProcess(pid_t pid) {
    std::random_device rd;
    dir_ = "/sys/fs/cgroup/freezer/vorsa-test-" + std::to_string(rd());
    EXPECT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    std::ofstream(dir_ + "/cgroup.procs") << pid;
    set("FROZEN");
    EXPECT_TRUE(test::wait_until([&] { return read_text_file(dir_ + "/freezer.state").value_or("") == "FROZEN\n"; }));
  }
  ~FrozenProcess() {
    set("THAWED");
    test::wait_until([&] { return read_text_file(dir_ + "/cgroup.procs").value_or("x").empty(); });
    ::rmdir(dir_.c_str());
  }
  void set(const char* state) { std::ofstream(dir_ + "/freezer.state") << state; }

 private:
  std::string dir_;
};

TEST_F(CleanupCommands, KillLeavesTheStateOfAWorkerThatHasNotEnded) {
  if (auto why = FrozenProcess::unavailable()) GTEST_SKIP() << *why;
  SessionRecord r = add(Phase::running, std::nullopt);
  r.containment_empty = true;
  test::Child worker = stand_in(r);
  {
    FrozenProcess frozen(worker.pid());
    auto run = vo({"kill", r.id.to_string()});
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err, "vo: force-kill unreachable worker: timed out waiting for worker pid " +
                           std::to_string(worker.pid()) + " to end after SIGKILL\n");
    // Its last write could still come: the state stays as it is.
    EXPECT_EQ(reread(r), r);
  }
  auto ended = worker.wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
}

TEST_F(CleanupCommands, PruneRemovesFinishedSessionsWhoseProcessesAreGone) {
  test::Child workload = test::Child::spawn({"sleep", "1000"});
  auto finished = [&](Phase phase, const std::string& tag) {
    SessionRecord r = add(phase, test::gone_pid(), tag);
    r.exit = ExitInfo{0, std::nullopt, false, 5};
    return r;
  };
  SessionRecord exited = finished(Phase::exited, "exited");
  save(exited);
  SessionRecord unproven = finished(Phase::exited, "unproven");
  unproven.containment_empty = false;
  save(unproven);
  test::Child unproven_survivor = carrier(unproven);
  SessionRecord workload_alive = finished(Phase::exited, "workload");
  workload_alive.workload_pid = static_cast<uint32_t>(workload.pid());
  save(workload_alive);
  test::write_workload_identity(paths_, workload_alive.id, workload.pid());
  add(Phase::running, self(), "running");
  const SessionRecord broken = add(Phase::running, test::gone_pid(), "broken");
  test::Child broken_survivor = carrier(broken);
  SessionRecord failed = add(Phase::failed, test::gone_pid(), "failed");
  failed.containment_empty = true;
  save(failed);
  make_runtime_dir(failed);

  // The sessions nobody will end that it keeps are said, newest first, as
  // `vo kill` refuses them, and fail the prune as they fail a kill; a
  // running one is kept in silence.
  const std::string kept_unproven = cannot_clean_up(unproven, names_it(unproven, unproven_survivor.pid()));
  const std::string kept_broken = cannot_clean_up(broken, names_it(broken, broken_survivor.pid()));
  auto json = vo({"--json", "prune"});
  EXPECT_EQ(json.exit_code(), 1) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out),
            (nlohmann::json{{"removed", {failed.id.to_string(), exited.id.to_string()}}, {"retained_count", 4}}));
  EXPECT_EQ(json.out.substr(0, 2), "{\n");
  EXPECT_EQ(json.err,
            kept_broken +
                cannot_clean_up(workload_alive, "its workload pid " + std::to_string(workload.pid()) + " still runs") +
                kept_unproven);
  EXPECT_FALSE(state_present(failed));
  EXPECT_FALSE(runtime_present(failed));
  EXPECT_FALSE(state_present(exited));
  EXPECT_TRUE(state_present(unproven) && state_present(workload_alive));

  workload.kill(SIGKILL);
  ASSERT_TRUE(workload.wait());
  auto text = vo({"prune"});
  EXPECT_EQ(text.exit_code(), 1) << text.err;
  EXPECT_EQ(text.out, "removed " + workload_alive.id.to_string() + "\nremoved 1 session(s)\n");
  EXPECT_EQ(text.err, kept_broken + kept_unproven);
  auto nothing = vo({"prune"});
  EXPECT_EQ(nothing.out, "no dead sessions to prune\n");
  EXPECT_EQ(nothing.err, kept_broken + kept_unproven);
  auto nothing_json = vo({"--json", "prune"});
  EXPECT_EQ(nlohmann::json::parse(nothing_json.out),
            (nlohmann::json{{"removed", nlohmann::json::array()}, {"retained_count", 3}}));

  // Once nothing of them is left, nothing keeps them.
  unproven_survivor.kill(SIGKILL);
  broken_survivor.kill(SIGKILL);
  ASSERT_TRUE(unproven_survivor.wait() && broken_survivor.wait());
  auto last = vo({"prune"});
  EXPECT_EQ(last.exit_code(), 0) << last.err;
  EXPECT_EQ(last.err, "");
}

// A session that prune keeps may hold the temporary files of writers killed
// mid-write (a worker, a client rewriting its record, a transcript
// binding, the launch environment): prune removes those whose writer is
// gone, in both of its directories, and leaves a running writer's alone.
TEST_F(CleanupCommands, PruneSweepsTheTemporariesOfKilledWritersFromTheSessionsItKeeps) {
  const SessionRecord running = add(Phase::running, self(), "running");
  // Kept: its worker is gone, but a process still names it.
  const SessionRecord broken = add(Phase::running, test::gone_pid(), "broken");
  test::Child broken_survivor = carrier(broken);
  const uint32_t gone = test::gone_pid();
  const std::string dead[] = {
      test::place_temporary(paths_.state_session(running.id), "session.json", gone),
      test::place_temporary(paths_.state_session(running.id), "transcript.json", gone),
      test::place_temporary(paths_.state_session(broken.id), "worker.identity.json", gone),
      test::place_temporary(paths_.runtime_session(broken.id), "launch-environment.json", gone),
  };
  const std::string writing = test::place_temporary(paths_.state_session(running.id), "session.json", self());

  auto pruned = vo({"prune"});
  EXPECT_EQ(pruned.exit_code(), 1) << pruned.err;
  EXPECT_EQ(pruned.out, "no dead sessions to prune\n");
  EXPECT_EQ(pruned.err, cannot_clean_up(broken, names_it(broken, broken_survivor.pid())));
  for (const auto& path : dead) EXPECT_FALSE(test::exists(path)) << path;
  EXPECT_TRUE(test::exists(writing));
  EXPECT_TRUE(state_present(running) && state_present(broken));
}

// The blocked flock of `pid`, as /proc/locks lists a waiter.
bool waits_for_a_lock(pid_t pid) {
  std::istringstream locks(read_text_file("/proc/locks").value_or(""));
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(CleanupCommands, PruneRemovesWhatAnInterruptedStartLeftUnderTheRegistryLock) {
  const std::string retired = paths_.retired_sessions_dir();
  const Uuid orphan = Uuid::new_v4();
  const std::string leftover = retired + "/" + orphan.to_string();
  ASSERT_TRUE(ensure_private_dir(leftover));
  test::write_file(leftover + "/history.bin", "typed secret");
  SessionRecord registered = add(Phase::running, self());
  ASSERT_TRUE(ensure_private_dir(retired + "/" + registered.id.to_string()));
  ASSERT_TRUE(ensure_private_dir(retired + "/notes"));

  auto taken = FileLock::exclusive(paths_.registry_lock(), false);
  ASSERT_TRUE(taken);
  std::optional<FileLock> lock(std::move(*taken));
  const std::string vo_bin = VO_BIN;
  test::Child prune = test::Child::fork([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(vo_bin.c_str(), vo_bin.c_str(), "prune", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_TRUE(test::wait_until([&] { return waits_for_a_lock(prune.pid()); }));
  EXPECT_TRUE(test::exists(leftover));
  lock.reset();

  auto status = prune.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(test::exists(leftover));
  EXPECT_TRUE(test::exists(retired + "/" + registered.id.to_string()));
  EXPECT_TRUE(test::exists(retired + "/notes"));

  ASSERT_TRUE(ensure_private_dir(leftover));
  auto told = vo({"prune"});
  EXPECT_EQ(told.exit_code(), 0) << told.err;
  EXPECT_EQ(told.out, "no dead sessions to prune\n");
  EXPECT_EQ(told.err, "vo: removed leftover " + leftover + " of an interrupted start or removal\n");
}

TEST_F(CleanupCommands, PruneRemovesWhatInterruptedStartsAndRemovalsLeftAndSaysSo) {
  const std::string runtime_root = paths_.runtime_dir + "/sessions/";
  const std::string state_root = paths_.state_dir + "/sessions/";
  auto put = [](const std::string& dir, const std::string& name, std::string_view bytes) {
    ASSERT_TRUE(ensure_private_dir(dir));
    test::write_file(dir + "/" + name, bytes);
  };
  // A start killed before its first record: the launch's secrets stay.
  const std::string killed_start = runtime_root + Uuid::new_v4().to_string();
  put(killed_start, "launch-environment.json", "{\"TOKEN\": \"secret\"}");
  // A removal killed half-way through deleting the state directory.
  const std::string half_removed = state_root + Uuid::new_v4().to_string();
  put(half_removed, "history.bin", "typed secret");
  // A removal killed between moving the directory aside and deleting it.
  const std::string moved_aside = paths_.retired_sessions_dir() + "/" + Uuid::new_v4().to_string();
  put(moved_aside, "history.bin", "typed secret");
  // A start under way: no record yet, but its start lock is held.
  const Uuid starting = Uuid::new_v4();
  const std::string starting_state = state_root + starting.to_string();
  ASSERT_TRUE(ensure_private_dir(starting_state));
  std::optional<FileLock> start_lock(
      FileLock::exclusive(runtime_root + starting.to_string() + "/start.lock", true).value());
  SessionRecord exited = add(Phase::exited, test::gone_pid());
  exited.exit = ExitInfo{0, std::nullopt, false, 5};
  save(exited);

  auto pruned = vo({"prune"});
  EXPECT_EQ(pruned.exit_code(), 0) << pruned.err;
  EXPECT_EQ(pruned.out, "removed " + exited.id.to_string() + "\nremoved 1 session(s)\n");
  std::multiset<std::string> told;
  std::istringstream lines(pruned.err);
  for (std::string line; std::getline(lines, line);) told.insert(line);
  std::multiset<std::string> want;
  for (const std::string& path : {killed_start, half_removed, moved_aside}) {
    want.insert("vo: removed leftover " + path + " of an interrupted start or removal");
    EXPECT_FALSE(test::exists(path)) << path;
  }
  EXPECT_EQ(told, want);
  EXPECT_TRUE(test::exists(starting_state));

  // Once the start is over without a record, it is a leftover too.
  start_lock.reset();
  auto again = vo({"prune"});
  EXPECT_EQ(again.exit_code(), 0) << again.err;
  EXPECT_EQ(again.out, "no dead sessions to prune\n");
  EXPECT_EQ(again.err, "vo: removed leftover " + runtime_root + starting.to_string() +
                           " of an interrupted start or removal\nvo: removed leftover " + starting_state +
                           " of an interrupted start or removal\n");
  EXPECT_FALSE(test::exists(starting_state));
}

// `vo args`, started now and left running; its output goes to files.
struct Running {
  test::Child child;
  std::string out_path, err_path;

  Running(const test::Sandbox& sandbox, std::vector<std::string> args, const std::string& name)
      : out_path(sandbox.path(name + ".out")), err_path(sandbox.path(name + ".err")) {
    args.insert(args.begin(), VO_BIN);
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    child = test::Child::fork([&] {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      return 127;
    });
  }
};

TEST_F(CleanupCommands, ASessionThatAnotherRemovalTookMeanwhileCountsAsRemoved) {
  // Each command has listed the session and waits for registry.lock while
  // another process (played here) removes it; it then finds it gone.
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const SessionRecord& raced)> args;
    std::function<std::string(const SessionRecord&raced, const SessionRecord&other)> out, err;
  };
  const std::vector<Case> cases{
      {"prune", [](const SessionRecord&) { return std::vector<std::string>{"prune"}; },
       [](const SessionRecord& raced, const SessionRecord& other) {
         return "removed " + raced.id.to_string() + "\nremoved " + other.id.to_string() + "\nremoved 2 session(s)\n";
       },
       [](const SessionRecord&, const SessionRecord&) { return std::string(); }},
      {"kill",
       [](const SessionRecord& raced) {
         return std::vector<std::string>{"kill", raced.id.to_string()};
       },
       [](const SessionRecord&, const SessionRecord&) { return std::string(); },
       [](const SessionRecord& raced, const SessionRecord&) {
         return "vo: removed exited session " + raced.id.to_string() + "\n";
       }},
      {"forget",
       [](const SessionRecord& raced) {
         return std::vector<std::string>{"forget", raced.id.to_string(), "--force"};
       },
       [](const SessionRecord& raced, const SessionRecord&) { return "forgotten " + raced.id.to_string() + "\n"; },
       [](const SessionRecord& raced, const SessionRecord&) {
         return "vo: session " + raced.id.to_string() + " was removed meanwhile; nothing was left to forget\n";
       }},
  };
  for (const Case& c : cases) {
    auto finished = [&](const std::string& tag) {
      SessionRecord r = add(Phase::exited, test::gone_pid(), c.name + "-" + tag);
      r.exit = ExitInfo{0, std::nullopt, false, 5};
      save(r);
      make_runtime_dir(r);
      return r;
    };
    const SessionRecord other = finished("other");
    const SessionRecord raced = finished("raced");

    std::optional<FileLock> registry(FileLock::exclusive(paths_.registry_lock(), false).value());
    Running command(sandbox_, c.args(raced), c.name);
    ASSERT_TRUE(test::wait_until([&] { return waits_for_a_lock(command.child.pid()); })) << c.name;
    std::filesystem::remove_all(paths_.state_session(raced.id));
    std::filesystem::remove_all(paths_.runtime_session(raced.id));
    registry.reset();

    auto status = command.child.wait();
    ASSERT_TRUE(status) << c.name;
    const std::string err = read_text_file(command.err_path).value_or("");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.name << ": " << err;
    EXPECT_EQ(read_text_file(command.out_path).value_or(""), c.out(raced, other)) << c.name;
    EXPECT_EQ(err, c.err(raced, other)) << c.name;
    // A prune goes on with the rest.
    EXPECT_EQ(state_present(other), c.name != "prune") << c.name;
    if (c.name != "prune") {
      ASSERT_TRUE(remove_session_state(paths_, other.id));
    }
  }
}

TEST_F(CleanupCommands, ForgetRemovesADeadSessionWithoutSignallingAnything) {
  SessionRecord unproven = add(Phase::exited, test::gone_pid());
  unproven.containment_empty = false;
  save(unproven);
  make_runtime_dir(unproven);
  test::Child survivor = carrier(unproven);
  const std::string id = unproven.id.to_string();
  auto text = vo({"forget", id, "--force"});
  EXPECT_EQ(text.exit_code(), 0) << text.err;
  EXPECT_EQ(text.out, "forgotten " + id + "\n");
  EXPECT_EQ(text.err, "vo: forgot session " + id +
                          " without signalling any process; containment was not proven empty, so workload processes "
                          "may survive\n");
  EXPECT_FALSE(state_present(unproven));
  EXPECT_FALSE(runtime_present(unproven));

  SessionRecord proven = add(Phase::running, test::gone_pid(), "proven");
  proven.exit = ExitInfo{1, std::nullopt, false, 5};
  save(proven);
  auto json = vo({"--json", "forget", "--tag", "proven", "--workspace", workspace(), "--force"});
  EXPECT_EQ(json.exit_code(), 0) << json.err;
  EXPECT_EQ(json.err, "vo: forgot session " + proven.id.to_string() +
                          " without signalling any process (containment was proven empty)\n");
  EXPECT_EQ(json.out, "{\n  \"containment_proven_empty\": true,\n  \"forgotten\": true,\n  \"id\": \"" +
                          proven.id.to_string() +
                          "\",\n  \"signalled\": false,\n  \"workload_may_survive\": false\n}\n");

  SessionRecord live = add(Phase::exited, self(), "live");
  auto refused = vo({"forget", live.id.to_string(), "--force"});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.err, "vo: session " + live.id.to_string() + " still has a live worker; refusing to forget it\n");
  EXPECT_TRUE(state_present(live));

  auto unforced = vo({"forget", live.id.to_string()});
  EXPECT_EQ(unforced.exit_code(), 2);
  EXPECT_TRUE(state_present(live));
}

// Whether any process that has not exited is in process group `group`.
bool group_runs(pid_t group) {
  for (const std::string& name : list_dir("/proc").value_or(std::vector<std::string>{})) {
    auto pid = parse_u32(name);
    if (!pid) continue;
    auto stat = read_process_stat(*pid);
    if (stat && *stat && static_cast<pid_t>((*stat)->pgrp) == group && !proc_state_dead((*stat)->state)) return true;
  }
  return false;
}

// Processes of a session that a look at /proc must not miss: one whose
// first thread has ended while another runs, and one that forks and exits
// every 2 ms (each one is gone before a single pass over /proc gets back to
// where its child is), while other processes start all the time. Each keeps
// the session; once it has gone, `vo kill` removes it.
TEST_F(CleanupCommands, KillSeesProcessesThatAQuickLookWouldMiss) {
  const test::ForkLoad load;
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // run with the session's identity, as the leader of a process group
    bool named;                     // the refusal names its pid
  };
  // Bounded, should the test end without ending it.
  const std::string forks =
      "my $end = time + 120; while (time < $end) { select(undef, undef, undef, 0.002); exit 0 if fork; }";
  const std::vector<Case> cases{
      {"first thread ended", {VORSA_TEST_HELPER, "leader-exits"}, true},
      {"forks every 2 ms", {"/usr/bin/perl", "-e", forks}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionRecord r = add(Phase::running, test::gone_pid(), "quick");
    const std::string id = r.id.to_string();
    std::vector<std::string> argv{"setsid", "env", "VORSA_SESSION_ID=" + id};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    test::Child leader = test::Child::spawn(argv);
    const pid_t group = leader.pid();
    if (c.named) {
      // Its first thread is a zombie, and /proc/<pid>/environ no longer
      // reads.
      ASSERT_TRUE(test::wait_until([&] {
        auto stat = read_process_stat(group);
        return stat && *stat && proc_state_dead((*stat)->state) && process_alive(group);
      }));
    } else {
      ASSERT_TRUE(leader.wait());  // the first of the chain has forked and gone
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto refused = vo({"kill", id});
      EXPECT_EQ(refused.exit_code(), 1) << refused.err;
      const std::string cannot = "vo: session " + id +
                                 " cannot be cleaned up: no containment of it is recorded, and it cannot be proven "
                                 "that no process of it is left: ";
      EXPECT_EQ(refused.err.rfind(cannot, 0), 0u) << refused.err;
      if (c.named) {
        EXPECT_EQ(refused.err.substr(0, refused.err.find(';')), cannot + "the environment of pid " +
                                                                    std::to_string(group) +
                                                                    " still names it (VORSA_SESSION_ID=" + id + ")")
            << refused.err;
      }
      EXPECT_EQ(reread(r), r);
    }
    ::kill(-group, SIGKILL);
    EXPECT_TRUE(test::wait_until([&] {
      ::kill(-group, SIGKILL);
      return !group_runs(group);
    }));
    auto removed = vo({"kill", id});
    EXPECT_EQ(removed.exit_code(), 0) << removed.err;
    EXPECT_FALSE(state_present(r));
  }
}

// Run as root, `vo` reads every user's environment, and any user can put a
// session's id in one: only the processes of the session's own user count
// by it, so another user cannot hold a crashed session's clean-up.
TEST_F(CleanupCommands, AnotherUsersProcessCarryingTheIdentityHoldsNoSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string user = "61539";
  const SessionRecord r = add(Phase::running, test::gone_pid(), "foreign");
  const std::string id = r.id.to_string();
  test::Child foreign = test::Child::spawn({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "env",
                                            "VORSA_SESSION_ID=" + id, "sleep", "1000"});
  const std::string environ_path = "/proc/" + std::to_string(foreign.pid()) + "/environ";
  ASSERT_TRUE(test::wait_until(
      [&] { return read_text_file(environ_path).value_or("").find("VORSA_SESSION_ID=" + id) != std::string::npos; }));
  auto removed = vo({"kill", id});
  EXPECT_EQ(removed.exit_code(), 0) << removed.err;
  EXPECT_EQ(removed.err, "vo: removed broken session " + id + ": its worker pid " + std::to_string(*r.worker_pid) +
                             " is gone and no process of its user carrying its identity is left\n");
  EXPECT_FALSE(state_present(r));
  EXPECT_TRUE(process_alive(foreign.pid()));
}

// What forget reports as proven is what proves it: the session's recorded
// end, or its empty cgroup. A look at /proc that found nothing is said as
// what it checked, in text and in JSON alike, and proves nothing.
TEST_F(CleanupCommands, ForgetCallsProvenOnlyWhatTheRecordedEndOrACgroupProves) {
  const std::optional<std::string> uncontained = test::program_cgroup_tests_unavailable();
  struct Case {
    std::string name;
    std::function<void(SessionRecord&)> place;
    std::string said;  // after "forgot session {id} without signalling any process "
    bool proven;
  };
  const std::vector<Case> cases{
      {"recorded end",
       [](SessionRecord& r) {
         r.exit = ExitInfo{0, std::nullopt, false, 5};
       },
       "(containment was proven empty)", true},
      {"scan of /proc", [](SessionRecord&) {}, "(no process of its user carrying its identity is left)", false},
      {"empty cgroup",
       [&](SessionRecord& r) {
         // `vo` looks at the test mount (a test build's seam); the
         // session's cgroup has gone with its scope.
         sandbox_.set_env("VORSA_TEST_CGROUP_ROOT", test::kTestCgroupMount);
         const ProcessRoots roots{.cgroup_root = test::kTestCgroupMount};
         r.containment_cgroup = roots.cgroup_root + "/" + cgroup_scope_name(r.id);
         r.containment_cgroup_identity = current_cgroup_identity(roots).value();
       },
       "(its cgroup is empty and no process of its user carrying its identity is left)", true},
  };
  for (const Case& c : cases) {
    if (c.name == "empty cgroup" && uncontained) continue;  // needs the test mount: the other cases still run
    SessionRecord r = add(Phase::running, test::gone_pid(), "proof");
    c.place(r);
    save(r);
    const std::string id = r.id.to_string();
    auto run = vo({"--json", "forget", id, "--force"});
    EXPECT_EQ(run.exit_code(), 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, "vo: forgot session " + id + " without signalling any process " + c.said + "\n") << c.name;
    const std::string proven = c.proven ? "true" : "false";
    const std::string may_survive = c.proven ? "false" : "true";
    EXPECT_EQ(run.out, "{\n  \"containment_proven_empty\": " + proven + ",\n  \"forgotten\": true,\n  \"id\": \"" + id +
                           "\",\n  \"signalled\": false,\n  \"workload_may_survive\": " + may_survive + "\n}\n")
        << c.name;
    EXPECT_FALSE(state_present(r)) << c.name;
  }
}

// A record that cannot be read fails every listing, and so every start and
// status: `vo doctor` names the way out, and `vo forget {id} --force`
// removes it once no worker holds its lock, whatever is wrong with it.
TEST_F(CleanupCommands, ForgetRemovesARecordThatCannotBeRead) {
  const SessionRecord kept = add(Phase::exited, test::gone_pid(), "kept");
  const std::pair<const char*, std::function<void(const std::string&)>> corruptions[] = {
      {"cut short", [](const std::string& path) { test::write_file(path, "{\"schema_version\":1,"); }},
      {"never ends",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_symlink("/dev/zero", path);
       }},
  };
  for (const auto& [name, corrupt] : corruptions) {
    SCOPED_TRACE(name);
    const SessionRecord r = add(Phase::running, test::gone_pid(), "corrupt");
    make_runtime_dir(r);
    corrupt(paths_.record(r.id));
    const std::string id = r.id.to_string();

    auto listed = vo({"status", kept.id.to_string()});
    EXPECT_EQ(listed.exit_code(), 1);
    EXPECT_NE(listed.err.find("load session registry entry " + paths_.state_session(r.id)), std::string::npos)
        << listed.err;
    auto doctor = vo({"doctor"});
    EXPECT_EQ(doctor.exit_code(), 1);
    EXPECT_NE(doctor.out.find("; the record of session " + id + " cannot be read: `vo forget " + id +
                              " --force` removes it once no worker of it runs"),
              std::string::npos)
        << doctor.out;

    const std::string lock_path = paths_.worker_lock(r.id);
    {
      auto held = FileLock::exclusive(lock_path, false);
      ASSERT_TRUE(held);
      auto refused = vo({"forget", id, "--force"});
      EXPECT_EQ(refused.exit_code(), 1);
      EXPECT_EQ(refused.err,
                "vo: session " + id + " still has a worker holding " + lock_path + "; refusing to forget it\n");
      EXPECT_TRUE(state_present(r));
    }
    auto forgotten = vo({"--json", "forget", id, "--force"});
    EXPECT_EQ(forgotten.exit_code(), 0) << forgotten.err;
    EXPECT_EQ(forgotten.err, "vo: forgot session " + id +
                                 " without signalling any process; its record could not be read, so workload "
                                 "processes may survive\n");
    EXPECT_NE(forgotten.out.find("\"workload_may_survive\": true"), std::string::npos) << forgotten.out;
    EXPECT_FALSE(state_present(r));
    EXPECT_FALSE(runtime_present(r));

    auto status = vo({"status", kept.id.to_string()});
    EXPECT_EQ(status.exit_code(), 0) << status.err;
  }
}

TEST_F(CleanupCommands, ForgetFencesAWorkerThatHasNotRecordedItsPid) {
  SessionRecord starting = add(Phase::starting, std::nullopt);
  const std::string lock_path = paths_.worker_lock(starting.id);
  {
    auto held = FileLock::exclusive(lock_path, false);
    ASSERT_TRUE(held);
    auto refused = vo({"forget", starting.id.to_string(), "--force"});
    EXPECT_EQ(refused.exit_code(), 1);
    EXPECT_EQ(refused.err, "vo: session " + starting.id.to_string() + " still has a worker holding " + lock_path +
                               "; refusing to forget it\n");
    EXPECT_TRUE(state_present(starting));
    EXPECT_TRUE(test::exists(lock_path));
  }
  // Fenced, with no worker ever recorded and no start under way: nothing
  // of it ever ran.
  auto forgotten = vo({"forget", starting.id.to_string(), "--force"});
  EXPECT_EQ(forgotten.exit_code(), 0) << forgotten.err;
  EXPECT_EQ(forgotten.err, "vo: forgot session " + starting.id.to_string() +
                               " without signalling any process (no worker of it ever started)\n");
  EXPECT_FALSE(state_present(starting));
  EXPECT_FALSE(runtime_present(starting));
}

}  // namespace
}  // namespace vorsa
