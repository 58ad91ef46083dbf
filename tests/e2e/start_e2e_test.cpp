// `vo start`, `vo -` and `launch-exec` as a user runs them: the real worker
// where a session must run, fake workers (small scripts named by
// VORSA_WORKER) where a start must fail in one precise way, and a state
// root that runs out of space. Every failed start must end with its own
// message, leave no process of the sandbox behind and never leave
// launch-environment.json; it removes both session directories exactly
// when the session's containment was proven empty.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "lib/base/display.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/process/process_tree.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/session_discovery.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/spawn.hpp"
#include "messaging/mailbox.hpp"
#include "support/sandbox.hpp"
#include "support/sandbox_processes.hpp"
#include "support/session_records.hpp"
#include "support/small_filesystem.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

using test::exists;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The sandbox's workers are orphaned when `vo` exits; this process adopts
// them (nothing else here reaps orphans) so that they end as they would
// under a real init, and reaps them.
class StartEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    sandbox_.set_env("VORSA_WORKER", VORSA_BIN);
    paths_ = Paths::discover().value();
  }
  void TearDown() override {
    test::end_sandbox_processes(sandbox_.state_dir());
    (void)reap_adopted_orphans();
  }

  test::RunResult vo(std::vector<std::string> args) {
    args.insert(args.begin(), VO_BIN);
    auto r = test::run(args);
    (void)reap_adopted_orphans();
    return r;
  }

  std::vector<SessionRecord> records() { return list_records(paths_).value_or(std::vector<SessionRecord>{}); }

  std::vector<SessionRecord> tagged(const std::string& tag) {
    std::vector<SessionRecord> out;
    for (auto& r : records()) {
      if (r.tag == tag) out.push_back(r);
    }
    return out;
  }

  test::Sandbox sandbox_;
  Paths paths_;
};

TEST_F(StartEndToEnd, StartsListsPrintsTheRecordAndRefusesATakenWorkspaceAndTag) {
  const std::string home = sandbox_.home();
  auto started = vo({"start", "--workspace", home, "--", "sh"});
  ASSERT_EQ(started.exit_code(), 0) << started.err;
  auto listed = records();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(started.out, cat(listed[0].id.to_string(), "\n", home, ":default\n"));
  EXPECT_EQ(started.err, "");
  auto list = vo({"list"});
  EXPECT_EQ(list.exit_code(), 0) << list.err;
  EXPECT_NE(list.out.find("running"), std::string::npos) << list.out;

  auto json = vo({"--json", "start", "--workspace", home, "--tag", "j", "--", "sh"});
  ASSERT_EQ(json.exit_code(), 0) << json.err;
  auto doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(doc.begin().key(), "schema_version");  // declaration order
  EXPECT_EQ(doc["tag"], "j");
  EXPECT_EQ(doc["phase"], "running");
  EXPECT_EQ(json.out.back(), '\n');

  auto again = vo({"start", "--workspace", home, "--", "sh"});
  EXPECT_EQ(again.exit_code(), 1);
  EXPECT_EQ(again.err, cat("vo: workspace+tag already belongs to session ", listed[0].id.to_string(),
                           "; rename it or choose a different tag\n"));
  EXPECT_EQ(tagged("default").size(), 1u);
  EXPECT_EQ(records().size(), 2u);

  auto attach_json = vo({"--json", "start", "--attach", "--workspace", home, "--tag", "a", "--", "sh"});
  EXPECT_EQ(attach_json.exit_code(), 1);
  EXPECT_EQ(attach_json.err,
            "vo: --json cannot be combined with `start --attach`: JSON session metadata and terminal bytes cannot "
            "share stdout; run `vo --json start ...` and `vo attach SESSION` separately\n");
  EXPECT_TRUE(tagged("a").empty());
}

// Names and values from elsewhere reach the terminal with their controls
// shown, never obeyed: a workspace directory through start's second line,
// the list and status; another session's record, a badly named directory
// under sessions/ and a line of the configuration file through the error
// report of every command that reads them, and through doctor; the
// configuration's values through the listings of engines and profiles.
TEST_F(StartEndToEnd, OutsideTextIsShownNeverObeyedByEveryPrinter) {
  const std::string hostile = "\x1b]0;pwned\x07\u202e";
  const std::string shown = "\u241b]0;pwned\u2407<U+202E>";
  const std::string workspace = sandbox_.home() + "/ws" + hostile + "\nx";
  ASSERT_EQ(::mkdir(workspace.c_str(), 0700), 0);
  auto started = vo({"start", "--workspace", workspace, "--", "sh"});
  ASSERT_EQ(started.exit_code(), 0) << started.err;
  const SessionRecord record = records().at(0);
  const std::string id = record.id.to_string();
  EXPECT_EQ(started.out, cat(id, "\n", sandbox_.home(), "/ws", shown, "\u240ax:default\n"));

  SessionRecord other = test::placed_record(paths_, sandbox_.home(), "other", Phase::running, 1, test::gone_pid());
  nlohmann::json other_json = to_json_value(other).value();
  other_json["phase"] = hostile;
  const std::string bad_dir = paths_.state_dir + "/sessions/bad" + hostile;
  const std::vector<std::string> start_again{"start", "--workspace", sandbox_.home(), "--tag", "t2", "--", "sh"};
  struct Case {
    std::string name;
    std::function<void()> place, remove;
    std::vector<std::vector<std::string>> commands;
  };
  const std::vector<Case> cases{
      {"workspace", [] {}, [] {}, {{"list"}, {"status", id}, {"rename", id, "--tag", "renamed"}}},
      {"record",
       [&] {
         test::write_placed_record(paths_, other);
         test::write_file(paths_.record(other.id), other_json.dump());
       },
       [&] { std::filesystem::remove_all(paths_.state_session(other.id)); },
       {{"list"}, {"status", id}, start_again, {"doctor"}}},
      {"directory",
       [&] { ASSERT_EQ(::mkdir(bad_dir.c_str(), 0700), 0); },
       [&] { ::rmdir(bad_dir.c_str()); },
       {{"list"}, {"status", id}, start_again, {"doctor"}}},
      {"config",
       [&] { test::write_file(sandbox_.config_file(), cat("[engines.x]\ncommand = [\"", hostile, "\"]\n")); },
       [&] { ::unlink(sandbox_.config_file().c_str()); },
       {start_again, {"doctor"}}},
      // The same text escaped, so that the file loads: the listings show it.
      {"config values",
       [&] {
         const std::string escaped = "\\u001b]0;pwned\\u0007\\u202e";
         test::write_file(sandbox_.config_file(), cat("[engines.x]\ncommand = [\"", escaped, "\"]\n[profiles.\"",
                                                      escaped, "\"]\nengine = \"x\"\n"));
       },
       [&] { ::unlink(sandbox_.config_file().c_str()); },
       {{"engines"}, {"profiles"}}},
  };
  for (const Case& c : cases) {
    c.place();
    for (const auto& command : c.commands) {
      const auto r = vo(command);
      const std::string both = r.out + r.err;
      const std::string what = cat(c.name, ": vo ", command.front(), "\n", quoted(both));
      EXPECT_NE(both.find(shown), std::string::npos) << what;
      for (const std::string raw : {"\x1b", "\x07", "\u202e"}) EXPECT_EQ(both.find(raw), std::string::npos) << what;
    }
    c.remove();
  }
}

// A session started from inside another one: its worker names the new
// session, as its workload does, so that a process of the session that is
// orphaned (and so becomes the worker's child) is found in it, never in the
// session the client ran in.
TEST_F(StartEndToEnd, TheWorkerNamesItsOwnSessionNotTheStartersOne) {
  auto outer = vo({"start", "--workspace", sandbox_.root(), "--tag", "outer", "--", "sh"});
  ASSERT_EQ(outer.exit_code(), 0) << outer.err;
  const std::string outer_id = tagged("outer").at(0).id.to_string();
  sandbox_.set_env("VORSA_SESSION_ID", outer_id);
  sandbox_.set_env("VORSA_WORKSPACE", sandbox_.root());
  sandbox_.set_env("VORSA_TAG", "outer");

  auto inner = vo({"start", "--workspace", sandbox_.home(), "--tag", "inner", "--", "sh"});
  ASSERT_EQ(inner.exit_code(), 0) << inner.err;
  const SessionRecord record = tagged("inner").at(0);
  ASSERT_TRUE(record.worker_pid);
  const int64_t worker = *record.worker_pid;
  auto env = read_process_environ(worker);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->variable("VORSA_SESSION_ID"), record.id.to_string());
  EXPECT_EQ(env->variable("VORSA_WORKSPACE"), record.workspace);
  EXPECT_EQ(env->variable("VORSA_TAG"), "inner");
  auto found = discover_session_id_from(nullptr, worker, paths_.state_dir);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, record.id);
}

// A PATH the start is given (by --env here, as by a profile or an engine)
// is the one its workload searches, behind the directory of the programs:
// a command found only there starts, and sees it.
TEST_F(StartEndToEnd, TheWorkloadKeepsThePathItWasGiven) {
  const std::string bin = sandbox_.path("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  test::write_file(bin + "/vorsa-path-probe", "#!/bin/sh\nexec sleep 300\n", 0700);
  const std::string given = bin + ":/usr/bin:/bin";
  auto started =
      vo({"start", "--workspace", sandbox_.home(), "--tag", "p", "--env", "PATH=" + given, "--", "vorsa-path-probe"});
  ASSERT_EQ(started.exit_code(), 0) << started.err;
  std::optional<uint32_t> workload;
  ASSERT_TRUE(test::wait_until([&] {
    const std::vector<SessionRecord> found = tagged("p");
    workload = found.empty() ? std::nullopt : found[0].workload_pid;
    return workload.has_value();
  }));
  const std::string programs = std::filesystem::canonical(VORSA_BIN).parent_path();
  std::optional<std::string> path;
  // The workload's environment once it has run the probe.
  ASSERT_TRUE(test::wait_until([&] {
    auto env = read_process_environ(*workload);
    path = env ? env->variable("PATH") : std::nullopt;
    return path && read_text_file(cat("/proc/", *workload, "/comm")).value_or("") == "sleep\n";
  }));
  EXPECT_EQ(*path, programs + ":" + given);
}

// The suites must not depend on where they run: run from a shell of a real
// session (its variables exported, its workload among their ancestors), the
// client's tests of the commands that find the session they run in still
// see none but what their own sandbox holds. Four of them stand for the
// rest: whoami and state-report outside any session and inside the test's
// own, a message's sender and an inbox's reader.
TEST_F(StartEndToEnd, TheCallingSessionTestsPassInsideASession) {
  auto started = vo({"start", "--workspace", sandbox_.home(), "--tag", "shell", "--", "/bin/sh"});
  ASSERT_EQ(started.exit_code(), 0) << started.err;
  const std::string id = tagged("shell").at(0).id.to_string();
  const std::string out = sandbox_.path("suite.out");
  const std::string done = sandbox_.path("suite.status");
  const std::string filter =
      "CallingSessionCommands.OutsideASessionEachPrintsItsOwnLine:"
      "CallingSessionCommands.WhoamiReadsTheRecordOfTheSessionItRunsIn:"
      "MessageCommandTest.SendAddressesTagsThatHaveExisted:"
      "MessageCommandTest.RefusesBadCombinationsBeforeStoringAnything";
  const std::string line = cat(TEST_VO_BIN, " --gtest_filter=", filter, " >", out, " 2>&1; echo $? >", done,
                               ".part && mv ", done, ".part ", done);
  auto sent = vo({"send", id, line, "--enter"});
  ASSERT_EQ(sent.exit_code(), 0) << sent.err;
  ASSERT_TRUE(test::wait_until([&] { return exists(done); }, 240s)) << vo({"capture", id}).out;
  const std::string output = read_text_file(out).value_or("<no output>");
  EXPECT_EQ(read_text_file(done).value_or("?"), "0\n") << output;
  // All four ran: a renamed test must not leave the check empty.
  EXPECT_NE(output.find("[  PASSED  ] 4 tests."), std::string::npos) << output;
}

TEST_F(StartEndToEnd, OfParallelStartsOfOneNewTagExactlyOneSucceeds) {
  std::vector<test::RunResult> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r, this] {
      r = test::run({VO_BIN, "start", "--workspace", sandbox_.home(), "--tag", "p", "--", "sh"});
    });
  }
  for (auto& t : threads) t.join();
  int succeeded = 0;
  for (const auto& r : results) {
    if (r.exit_code() == 0) {
      ++succeeded;
    } else {
      EXPECT_NE(r.err.find("workspace+tag already belongs to session "), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(tagged("p").size(), 1u);
}

TEST_F(StartEndToEnd, AFinishedPredecessorIsSuperseded) {
  auto first = vo({"start", "--workspace", sandbox_.home(), "--tag", "f", "--", "/bin/true"});
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  const SessionRecord old = tagged("f").at(0);
  ASSERT_TRUE(test::wait_until([&] {
    (void)reap_adopted_orphans();
    auto r = read_record(paths_.record(old.id));
    return r && r->worker_finished();
  }));

  auto second = vo({"start", "--workspace", sandbox_.home(), "--tag", "f", "--", "sh"});
  ASSERT_EQ(second.exit_code(), 0) << second.err;
  auto now = tagged("f");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].id, old.id);
  EXPECT_FALSE(exists(paths_.state_session(old.id)));
  EXPECT_FALSE(exists(paths_.runtime_session(old.id)));
  EXPECT_TRUE(std::filesystem::is_empty(paths_.state_dir + "/retired-sessions"));
}

// `vo kill` returns once the worker has exited, and an exited worker is gone
// for every command though nobody has reaped it yet. This process is the
// workers' subreaper and reaps nothing between the kill and the command
// after it: the killed worker stays a zombie meanwhile, as it may for a
// while under a busy init.
TEST_F(StartEndToEnd, AfterAKillEveryCommandFindsAFinishedSession) {
  const std::string home = sandbox_.home();
  sandbox_.set_env("VORSA_WORKSPACE", home);
  using Args = std::vector<std::string>;
  struct Case {
    std::string tag;
    std::function<Args(const std::string& id)> command;
    std::function<void(const test::RunResult&, const std::string& id)> check;
  };
  const std::vector<Case> cases{
      {"start", [&](const std::string&) { return Args{"start", "--workspace", home, "--tag", "start", "--", "sh"}; },
       [&](const test::RunResult& r, const std::string& id) {
         EXPECT_EQ(r.exit_code(), 0) << r.err;
         auto now = tagged("start");
         ASSERT_EQ(now.size(), 1u);
         EXPECT_NE(now[0].id.to_string(), id);
       }},
      {"forget",
       [](const std::string& id) {
         return Args{"forget", id, "--force"};
       },
       [](const test::RunResult& r, const std::string& id) {
         EXPECT_EQ(r.exit_code(), 0) << r.err;
         EXPECT_EQ(r.out, "forgotten " + id + "\n");
       }},
      {"prune", [](const std::string&) { return Args{"prune"}; },
       [](const test::RunResult& r, const std::string& id) {
         EXPECT_EQ(r.exit_code(), 0) << r.err;
         EXPECT_EQ(r.out, "removed " + id + "\nremoved 1 session(s)\n");
       }},
      {"pane", [](const std::string&) { return Args{"message", "send", "--to", "pane", "--pane", "late"}; },
       [](const test::RunResult& r, const std::string&) {
         EXPECT_EQ(r.exit_code(), 1);
         EXPECT_EQ(r.err, "vo: session \"pane\" is not running; pane delivery requires a live target\n");
       }},
      {"kill",
       [](const std::string& id) {
         return Args{"kill", id};
       },
       [](const test::RunResult& r, const std::string& id) {
         EXPECT_EQ(r.exit_code(), 0) << r.err;
         EXPECT_EQ(r.err, "vo: removed exited session " + id + "\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto started = vo({"start", "--workspace", home, "--tag", c.tag, "--", "sleep", "300"});
    ASSERT_EQ(started.exit_code(), 0) << started.err;
    const SessionRecord record = tagged(c.tag).at(0);
    const std::string id = record.id.to_string();
    const pid_t worker = static_cast<pid_t>(record.worker_pid.value_or(0));
    ASSERT_GT(worker, 0);

    auto killed = test::run({VO_BIN, "kill", id});
    EXPECT_EQ(killed.exit_code(), 0) << killed.err;
    EXPECT_EQ(killed.out + killed.err, "");
    auto stat = read_process_stat(worker);
    ASSERT_TRUE(stat && *stat);
    EXPECT_EQ((*stat)->state, 'Z');

    Args args = c.command(id);
    args.insert(args.begin(), VO_BIN);
    c.check(test::run(args), id);
    // It ended on its own: nothing killed it in its orderly end.
    int status = 0;
    ASSERT_EQ(::waitpid(worker, &status, 0), worker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(StartEndToEnd, AZeroStartupTimeoutFailsAndLeavesNothing) {
  auto r = vo({"start", "--workspace", sandbox_.home(), "--startup-timeout-ms", "0", "--", "sh"});
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.err, "vo: worker did not become ready within 0 ms\n");
  EXPECT_TRUE(std::filesystem::is_empty(paths_.state_dir + "/sessions"));
  EXPECT_TRUE(std::filesystem::is_empty(paths_.runtime_dir + "/sessions"));
  EXPECT_TRUE(test::wait_until([&] { return test::sandbox_processes(sandbox_.state_dir()).empty(); }));
}

TEST_F(StartEndToEnd, TwentyStartsOfAnInstantWorkloadAllSucceed) {
  for (int i = 0; i < 20; ++i) {
    auto r = vo({"start", "--workspace", sandbox_.home(), "--tag", cat("i", i), "--", "/bin/true"});
    EXPECT_EQ(r.exit_code(), 0) << i << ": " << r.err;
  }
  EXPECT_EQ(records().size(), 20u);
}

// ---- fake workers ----------------------------------------------------------

// A worker script: it notes its session id and pid in the sandbox, then
// runs `body` ($3 is the session id, $$ its own pid).
std::string fake_worker(test::Sandbox& sandbox, const std::string& body) {
  const std::string path = sandbox.path("fake-worker");
  test::write_file(path,
                   cat("#!/bin/sh\n", "echo \"$3\" > ", sandbox.path("id"), "\n", "echo $$ > ", sandbox.path("pid"),
                       "\n", "H=", VORSA_TEST_HELPER, "\n", "ROOT=", sandbox.root(), "\n", body, "\n"),
                   0755);
  return path;
}

struct FakeCase {
  std::string name;
  std::string body;
  std::vector<std::string> args;  // more arguments of `vo start`
  int exit_code;
  std::string err;  // a regular expression; {id} and {pid} stand for the session's id and the worker's pid
  bool kept;        // the session's directories stay
};

std::ostream& operator<<(std::ostream& os, const FakeCase& c) { return os << c.name; }

const std::string kIgnoresTerm =
    "trap '' TERM; (trap '' TERM; while :; do sleep 0.1; done) & while :; do sleep 0.1; done";
const std::string kUnconfirmed =
    "; startup containment for {id} could not be confirmed; preserved runtime and durable state";

const FakeCase kFakeCases[] = {
    {"NeverReady",
     "exec sleep 1000",
     {"--startup-timeout-ms", "300"},
     1,
     "vo: worker did not become ready within 300 ms\n",
     false},
    {"AnswersForAnotherSession",
     "$H record \"$3\" 'phase=\"running\"'; exec $H serve \"$3\" wrong-id",
     {},
     1,
     "vo: worker readiness response identified session [0-9a-f-]{36}, expected {id}\n",
     false},
    {"AnswersAnotherRequest",
     "$H record \"$3\" 'phase=\"exiting\"'; exec $H serve \"$3\" wrong-request-id",
     {},
     1,
     "vo: worker readiness response request id mismatch\n",
     false},
    {"AnswersInAnotherVersion",
     "$H record \"$3\" 'phase=\"running\"'; exec $H serve \"$3\" wrong-version",
     {},
     1,
     "vo: worker readiness response used unsupported protocol version\n",
     false},
    {"AnswersWithAnError",
     "$H record \"$3\" 'phase=\"running\"'; exec $H serve \"$3\" error",
     {},
     1,
     "vo: worker readiness Ping failed: not today\n",
     false},
    {"NeverAnswers",
     "$H record \"$3\" 'phase=\"running\"'; exec $H serve \"$3\" silent",
     {"--startup-timeout-ms", "500"},
     1,
     "vo: worker did not become ready within 500 ms\n",
     false},
    {"RecordsAFailure",
     "$H record \"$3\" 'phase=\"failed\"' 'error=\"boom\"' \"worker_pid=$$\" containment_empty=true; exec sleep 1000",
     {},
     1,
     "vo: worker startup failed: boom\n",
     false},
    {"RecordsAFailureWithoutReason",
     "$H record \"$3\" 'phase=\"failed\"'; exec sleep 1000",
     {},
     1,
     "vo: worker startup failed: unknown error\n",
     false},
    {"ExitsWithAConclusiveRecord",
     "$H record \"$3\" 'phase=\"exited\"' 'exit={\"code\":0,\"signal\":null,\"oom_killed\":false,\"exited_at_ms\":1}' "
     "\"worker_pid=$$\" containment_empty=true; exit 0",
     {},
     0,
     "",
     true},
    {"ExitsWithoutAConclusiveRecord",
     "$H record \"$3\" \"worker_pid=$$\"; exit 0",
     {},
     1,
     "vo: startup failed: worker exited during startup: exit status: 0; rollback also failed: worker {pid} exited "
     "before independent containment cleanup and left no conclusive cleanup record" +
         kUnconfirmed + "\n",
     true},
    {"ExitsWithAStatus", "exit 3", {}, 1, "vo: worker exited during startup: exit status: 3\n", false},
    // Why it failed, from the fatal report that ends its log.
    {"ExitsAfterItsReport",
     "echo 'vorsa worker: persist startup rollback: x' >&2; "
     "printf 'Error: write /s/session.json\\n\\nCaused by:\\n    No space left on device (os error 28)\\n' >&2; "
     "exit 1",
     {},
     1,
     "vo: worker exited during startup: exit status: 1: write /s/session.json: No space left on device \\(os error "
     "28\\)\n",
     false},
    {"IsKilled", "kill -KILL $$", {}, 1, "vo: worker exited during startup: signal: 9 \\(SIGKILL\\)\n", false},
    {"IgnoresTerm",
     kIgnoresTerm,
     {"--startup-timeout-ms", "300"},
     1,
     "vo: worker did not become ready within 300 ms\n",
     false},
    {"KeepsForking",
     "trap '' TERM; while :; do (trap '' TERM; sleep 1000) & sleep 0.02; done",
     {"--startup-timeout-ms", "300"},
     1,
     "vo: worker did not become ready within 300 ms\n",
     false},
    {"WaitsInVforkForAStoppedChild",
     "trap '' TERM; mkfifo $ROOT/fifo; $H spawn-blocked $ROOT/fifo & while :; do sleep 0.1; done",
     {"--startup-timeout-ms", "300"},
     1,
     "vo: worker did not become ready within 300 ms\n",
     false},
    {"IsLimitedWithoutACgroupLocator",
     kIgnoresTerm,
     {"--startup-timeout-ms", "300", "--pids", "64"},
     1,
     "vo: startup failed: worker did not become ready within 300 ms; rollback also failed: independently clean "
     "worker {pid} containment: limited startup had no recorded cgroup locator; local process tree was killed but "
     "complete containment cleanup is unproven" +
         kUnconfirmed + "\n",
     true},
};

class FakeWorker : public StartEndToEnd, public ::testing::WithParamInterface<FakeCase> {};

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

TEST_P(FakeWorker, EndsWithItsMessageAndLeavesNoProcessNorTheLaunchEnvironment) {
  const FakeCase& c = GetParam();
  sandbox_.set_env("VORSA_WORKER", fake_worker(sandbox_, c.body));
  std::vector<std::string> args{"start", "--workspace", sandbox_.home()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.insert(args.end(), {"--", "sh"});
  auto r = vo(args);

  const std::string id = trimmed(*read_text_file(sandbox_.path("id")));
  const std::string pid = trimmed(read_text_file(sandbox_.path("pid")).value_or(""));
  const auto uuid = Uuid::parse(id).value();
  EXPECT_EQ(r.exit_code(), c.exit_code) << r.err;
  if (c.exit_code == 0) {
    EXPECT_EQ(r.out, cat(id, "\n", sandbox_.home(), ":default\n"));
  } else {
    const std::string pattern = replaced(replaced(c.err, "{id}", id), "{pid}", pid);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(pattern))) << r.err << "\ndoes not match\n" << pattern;
  }
  EXPECT_EQ(exists(paths_.state_session(uuid)), c.kept);
  EXPECT_EQ(exists(paths_.runtime_session(uuid)), c.kept);
  EXPECT_FALSE(exists(paths_.runtime_session(uuid) + "/launch-environment.json"));
  EXPECT_TRUE(test::wait_until([&] {
    (void)reap_adopted_orphans();
    return test::sandbox_processes(sandbox_.state_dir()).empty();
  })) << "left running";
}

INSTANTIATE_TEST_SUITE_P(Start, FakeWorker, ::testing::ValuesIn(kFakeCases),
                         [](const auto& instance) { return instance.param.name; });

// ---- signals during a start ------------------------------------------------

// Where a start is when its signal comes, each made certain by the test
// rather than by timing.
enum class Moment {
  waiting_for_registry_lock,  // the test holds registry.lock: nothing exists yet
  worker_starting,            // the worker is spawned and its record stays `starting`
  worker_turns_running,       // spawned, and only after the signal records `running` and answers
  printing_its_lines,         // ready and handed off, its lines stuck in a full pipe
};

struct SignalCase {
  std::string name;
  std::vector<std::string> command;  // after `vo`, run in the sandbox's home
  Moment moment;
  int sig;
};

std::ostream& operator<<(std::ostream& os, const SignalCase& c) { return os << c.name; }

std::vector<SignalCase> signal_cases() {
  const std::vector<std::string> start = {"start", "--tag", "t", "--", "sh"};
  const std::vector<std::string> attaching = {"start", "--attach", "--tag", "t", "--", "sh"};
  const std::vector<std::string> quick = {"-", "/bin/sh"};
  const std::pair<Moment, std::string> moments[] = {
      {Moment::waiting_for_registry_lock, "WaitingForTheRegistryLock"},
      {Moment::worker_starting, "WhileTheWorkerStarts"},
      {Moment::worker_turns_running, "BeforeTheWorkerTurnsRunning"},
      {Moment::printing_its_lines, "WhilePrintingItsLines"},
  };
  std::vector<SignalCase> out;
  for (const auto& [moment, name] : moments) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      out.push_back({cat("Start", sigabbrev_np(sig), name), start, moment, sig});
    }
    out.push_back({cat("StartAttachINT", name), attaching, moment, SIGINT});
    out.push_back({cat("QuickLaunchHUP", name), quick, moment, SIGHUP});
  }
  return out;
}

// `vo` run with its standard output on a pipe of the test's and its
// standard error in a file; killed and reaped at the end should it still
// run.
struct RunningVo {
  RunningVo() = default;
  RunningVo(const RunningVo&) = delete;
  RunningVo& operator=(const RunningVo&) = delete;
  ~RunningVo() {
    if (child.pid() > 0 && !child.reaped()) kill_and_reap_in_background(std::move(child));
  }

  // Whether its current system call reads `call` in /proc/PID/syscall: the
  // call's number, then its arguments in hexadecimal.
  bool blocked_in(const std::string& call) const {
    auto text = read_text_file(cat("/proc/", child.pid(), "/syscall"));
    return text && text->starts_with(call);
  }

  // Whether it holds `sig`: blocked, and waiting among its pending signals.
  bool holds(int sig) const {
    auto text = read_text_file(cat("/proc/", child.pid(), "/status"));
    return text && in_mask(*text, "SigBlk", sig) && in_mask(*text, "ShdPnd", sig);
  }

  // Whether the signal mask `name` of a /proc/PID/status text has `sig`.
  static bool in_mask(const std::string& status, const std::string& name, int sig) {
    const std::string key = name + ":\t";
    const size_t at = status.find(key);
    if (at == std::string::npos) return false;
    const std::string mask = status.substr(at + key.size(), status.find('\n', at) - at - key.size());
    const size_t digit = static_cast<size_t>(sig - 1) / 4;  // from the right; four signals each
    if (digit >= mask.size()) return false;
    const char d = mask[mask.size() - 1 - digit];
    const int value = d <= '9' ? d - '0' : d - 'a' + 10;
    return ((value >> ((sig - 1) % 4)) & 1) != 0;
  }

  // Its wait status once it has ended.
  std::optional<int> ended() {
    std::optional<int> status;
    test::wait_until([&] {
      auto st = child.try_wait();
      if (st && *st) status = **st;
      return status.has_value();
    });
    return status;
  }

  // What is left in the pipe or on the terminal, up to its end (which comes
  // with the client's: a terminal's side then reads EIO). A stopped
  // terminal is started first.
  std::string output() {
    if (stopped_terminal) {
      EXPECT_EQ(::tcflow(stopped_terminal.get(), TCOON), 0);
      stopped_terminal.reset();
    }
    std::string all;
    char buf[4096];
    test::wait_until([&] {
      for (;;) {
        const ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n <= 0) return n == 0 || errno == EIO;
        all.append(buf, static_cast<size_t>(n));
      }
    });
    return all;
  }

  Child child;
  UniqueFd out;  // non-blocking
  std::string err_path;
  size_t filler = 0;          // bytes the pipe held before the client wrote
  UniqueFd stopped_terminal;  // the client's terminal, its output stopped until output()
};

class SignalledStart : public StartEndToEnd {
 protected:
  // Starts `vo` in the sandbox's home, its standard output a pipe, or for a
  // start that attaches a terminal (its standard input too), as attaching
  // needs; with `full_pipe` that pipe is already full, or that terminal's
  // output stopped (as by Ctrl-S), so that its first write blocks until the
  // test reads.
  void launch(RunningVo& vo, const std::vector<std::string>& args, bool full_pipe) {
    const bool attaching = args.front() == "-" || std::find(args.begin(), args.end(), "--attach") != args.end();
    int p[2];
    if (attaching) {
      ASSERT_EQ(::openpty(&p[0], &p[1], nullptr, nullptr, nullptr), 0);
      for (int fd : p) ASSERT_EQ(::fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
      // Raw, so that what the client writes comes out as written.
      struct termios raw {};
      ASSERT_EQ(::tcgetattr(p[1], &raw), 0);
      ::cfmakeraw(&raw);
      ASSERT_EQ(::tcsetattr(p[1], TCSANOW, &raw), 0);
      if (full_pipe) {
        ASSERT_EQ(::tcflow(p[1], TCOOFF), 0);
        vo.stopped_terminal = UniqueFd(::fcntl(p[1], F_DUPFD_CLOEXEC, 0));
      }
    } else {
      ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    }
    vo.out = UniqueFd(p[0]);
    UniqueFd write_end(p[1]);
    if (full_pipe && !attaching) {
      // Whole pages first, then single bytes: a pipe refuses a small write
      // only once no page has room for it.
      const std::string page(4096, 'x');
      for (size_t chunk : {page.size(), size_t{1}}) {
        while (::write(write_end.get(), page.data(), chunk) == static_cast<ssize_t>(chunk)) vo.filler += chunk;
      }
    }
    ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, 0), 0);  // the client's end blocks
    ASSERT_EQ(::fcntl(vo.out.get(), F_SETFL, O_NONBLOCK), 0);
    vo.err_path = sandbox_.path("vo.err");
    UniqueFd err = open_file(vo.err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
    SpawnPlan plan{VO_BIN, args};
    plan.cwd = sandbox_.home();
    plan.stdin_mode = attaching ? Stdio::fd : Stdio::null;
    plan.stdout_mode = Stdio::fd;
    plan.stderr_mode = Stdio::fd;
    plan.fds[0] = write_end.get();
    plan.fds[1] = write_end.get();
    plan.fds[2] = err.get();
    auto child = Child::spawn(plan);
    ASSERT_TRUE(child) << child.error().to_string();
    vo.child = std::move(*child);
  }

  // The fake worker's pid once it has noted it.
  pid_t worker_pid() {
    pid_t pid = 0;
    EXPECT_TRUE(test::wait_until([&] {
      auto text = read_text_file(sandbox_.path("pid"));
      if (!text || !text->ends_with("\n")) return false;
      pid = static_cast<pid_t>(std::stol(*text));
      return true;
    }));
    return pid;
  }

  // What both roots hold under sessions/.
  std::vector<std::string> session_dirs() {
    std::vector<std::string> out;
    for (const std::string& root : {paths_.state_dir, paths_.runtime_dir}) {
      for (const auto& e : std::filesystem::directory_iterator(root + "/sessions")) out.push_back(e.path());
    }
    return out;
  }
};

class StartSignal : public SignalledStart, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StartSignal, EndsTheClientByTheSignalAndLeavesNoSessionItDidNotReport) {
  const SignalCase& c = GetParam();
  const std::string go = sandbox_.path("go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const std::string serves = "$H record \"$3\" 'phase=\"running\"'; exec $H serve \"$3\" ok";
  std::string body = "exec sleep 1000";
  if (c.moment == Moment::worker_turns_running) body = cat("read line < ", go, "; ", serves);
  if (c.moment == Moment::printing_its_lines) body = serves;
  sandbox_.set_env("VORSA_WORKER", fake_worker(sandbox_, body));

  std::optional<FileLock> lock;
  if (c.moment == Moment::waiting_for_registry_lock) lock = FileLock::exclusive(paths_.registry_lock(), false).value();
  RunningVo vo;
  ASSERT_NO_FATAL_FAILURE(launch(vo, c.command, c.moment == Moment::printing_its_lines));
  switch (c.moment) {
    case Moment::waiting_for_registry_lock:
      ASSERT_TRUE(test::wait_until([&] { return vo.blocked_in(cat(SYS_flock, " ")); }));
      break;
    case Moment::worker_starting:
    case Moment::worker_turns_running:
      (void)worker_pid();
      break;
    case Moment::printing_its_lines:
      ASSERT_TRUE(test::wait_until([&] { return vo.blocked_in(cat(SYS_write, " 0x1 ")); }));
      break;
  }
  ASSERT_TRUE(vo.child.kill(c.sig));
  if (c.moment == Moment::worker_turns_running) {
    // The worker goes on once the client was signalled, unless the
    // rollback has ended it already.
    const pid_t pid = worker_pid();
    EXPECT_TRUE(test::wait_until([&] {
      UniqueFd fifo(::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (fifo) return ::write(fifo.get(), "go\n", 3) == 3;
      return ::kill(pid, 0) != 0;
    }));
  }
  if (c.moment == Moment::printing_its_lines) {
    // Room in the pipe only once the client has either acted on the signal
    // or holds it: room any sooner could let the lines out first.
    EXPECT_TRUE(test::wait_until([&] {
      auto st = vo.child.try_wait();
      return (st && *st) || vo.holds(c.sig);
    }));
  }
  lock.reset();

  // Read first: a client holding its signal waits for room in the pipe.
  const std::string out = vo.output();
  const std::optional<int> status = vo.ended();
  ASSERT_TRUE(status) << "the client did not end";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.sig) << "wait status " << *status;
  EXPECT_EQ(*read_text_file(vo.err_path), "");
  if (c.moment == Moment::printing_its_lines) {
    // Committed: the session runs on, and the client reported it first.
    auto listed = records();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].phase, Phase::running);
    EXPECT_EQ(::kill(worker_pid(), 0), 0) << "the worker is gone";
    ASSERT_GE(out.size(), vo.filler);
    EXPECT_EQ(out.substr(vo.filler), cat(listed[0].id.to_string(), "\n", listed[0].selector(), "\n"));
  } else {
    // Undone as a failed start is: nothing runs, nothing is recorded.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(test::wait_until([&] {
      (void)reap_adopted_orphans();
      return test::sandbox_processes(sandbox_.state_dir()).empty();
    })) << "left running";
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(session_dirs(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Start, StartSignal, ::testing::ValuesIn(signal_cases()),
                         [](const auto& instance) { return instance.param.name; });

// The real worker, signalled at moments spread over the time a start
// takes here: whichever moment the signal meets, the client either
// reported the session, which runs, or ends leaving nothing. The delays
// only vary that moment; what is asserted holds at any of them.
TEST_F(SignalledStart, ARealStartIsEitherReportedOrLeavesNothing) {
  const auto began = std::chrono::steady_clock::now();
  auto timed = vo({"start", "--workspace", sandbox_.home(), "--tag", "timed", "--", "sleep", "300"});
  ASSERT_EQ(timed.exit_code(), 0) << timed.err;
  const auto whole = std::chrono::steady_clock::now() - began;
  std::vector<SessionRecord> reported = tagged("timed");
  int n = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (int eighths : {0, 1, 2, 4, 6, 8, 10}) {
      const auto delay = whole * eighths / 8;
      const std::string tag = cat("s", n++);
      RunningVo vo;
      ASSERT_NO_FATAL_FAILURE(launch(vo, {"start", "--tag", tag, "--", "sleep", "300"}, false));
      std::this_thread::sleep_for(delay);
      ASSERT_TRUE(vo.child.kill(sig));
      const std::string out = vo.output();
      const std::optional<int> status = vo.ended();
      ASSERT_TRUE(status) << tag << ": the client did not end";
      EXPECT_EQ(*read_text_file(vo.err_path), "") << tag;
      const std::vector<SessionRecord> held = tagged(tag);
      if (out.empty()) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << tag << ": wait status " << *status;
        EXPECT_TRUE(held.empty()) << tag << ": a session the client never reported";
        continue;
      }
      // Reported: ended by the signal, or done before it came.
      EXPECT_TRUE((WIFSIGNALED(*status) && WTERMSIG(*status) == sig) || *status == 0) << tag << ": " << *status;
      ASSERT_EQ(held.size(), 1u) << tag;
      EXPECT_EQ(out, cat(held[0].id.to_string(), "\n", held[0].selector(), "\n"));
      EXPECT_EQ(held[0].phase, Phase::running) << tag;
      reported.push_back(held[0]);
    }
  }
  // No directory nor process beyond those of the reported sessions.
  std::vector<std::string> dirs;
  std::vector<pid_t> pids;
  for (const SessionRecord& r : reported) {
    for (const std::string& root : {paths_.state_dir, paths_.runtime_dir}) {
      dirs.push_back(cat(root, "/sessions/", r.id.to_string()));
    }
    pids.insert(pids.end(),
                {static_cast<pid_t>(r.worker_pid.value_or(0)), static_cast<pid_t>(r.workload_pid.value_or(0))});
  }
  std::vector<std::string> found = session_dirs();
  std::sort(dirs.begin(), dirs.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, dirs);
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> running;
  EXPECT_TRUE(test::wait_until([&] {
    (void)reap_adopted_orphans();
    running = test::sandbox_processes(sandbox_.state_dir());
    std::sort(running.begin(), running.end());
    return running == pids;
  })) << ::testing::PrintToString(running)
      << " runs, not " << ::testing::PrintToString(pids);
}

// A start killed outright between its first record and its worker taking
// over (here the worker never does: a fake one that only sleeps, killed
// too): the record stays `starting` with no worker, and the launch's
// secrets stay in launch-environment.json. Nothing of the session ever
// ran, so `vo kill` and `vo prune` clean it up, the secrets with it.
TEST_F(SignalledStart, AStartKilledOutrightIsCleanedUpByKillAndPrune) {
  sandbox_.set_env("VORSA_WORKER", fake_worker(sandbox_, "exec sleep 1000"));
  for (const std::string command : {"kill", "prune"}) {
    SCOPED_TRACE(command);
    ::unlink(sandbox_.path("pid").c_str());  // the worker notes its own
    RunningVo vo;
    ASSERT_NO_FATAL_FAILURE(launch(vo, {"start", "--tag", command, "--", "sh"}, false));
    (void)worker_pid();
    ASSERT_TRUE(vo.child.kill(SIGKILL));
    ASSERT_TRUE(vo.ended());
    test::end_sandbox_processes(sandbox_.state_dir());
    (void)reap_adopted_orphans();
    const std::vector<SessionRecord> left = tagged(command);
    ASSERT_EQ(left.size(), 1u);
    const SessionRecord& r = left[0];
    ASSERT_EQ(r.phase, Phase::starting);
    ASSERT_FALSE(r.worker_pid);
    ASSERT_TRUE(exists(paths_.launch_environment(r.id)));
    const std::string id = r.id.to_string();

    auto cleaned =
        this->vo(command == "kill" ? std::vector<std::string>{"kill", id} : std::vector<std::string>{"prune"});
    EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.err;
    if (command == "kill") {
      EXPECT_EQ(cleaned.err, "vo: removed broken session " + id + ": its start ended before any worker took it over\n");
    } else {
      EXPECT_EQ(cleaned.out, "removed " + id + "\nremoved 1 session(s)\n");
    }
    EXPECT_TRUE(tagged(command).empty());
    EXPECT_FALSE(exists(paths_.state_session(r.id)));
    EXPECT_FALSE(exists(paths_.runtime_session(r.id)));
  }
}

// A start killed where a test build holds it, after it wrote the launch's
// secrets and before any worker ran, whether or not its first record was
// written: nothing can read them any more, so the next start removes them,
// and so does `vo doctor`, which says so. No file of the runtime root holds
// the secret afterwards.
TEST_F(SignalledStart, TheSecretsOfAStartKilledBeforeItsWorkerGoAtTheNextStartAndAtDoctor) {
  struct Case {
    std::string hold;  // where the start is held and killed
    std::vector<std::string> next;
  } cases[] = {
      {"launch-environment", {"start", "--tag", "next-a", "--", "sh"}},
      {"launch-environment", {"doctor"}},
      {"record", {"start", "--tag", "next-b", "--", "sh"}},
      {"record", {"doctor"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string secret = cat("secret-", n);
    const std::string tag = cat("held-", n++);
    SCOPED_TRACE(c.hold + " then " + c.next[0]);
    sandbox_.set_env("VORSA_TEST_START_HOLD", c.hold);
    RunningVo held;
    ASSERT_NO_FATAL_FAILURE(launch(held, {"start", "--tag", tag, "--env", "TOKEN=" + secret, "--", "sh"}, false));
    // The held start's launch environment, once the start has gone as far
    // as it is held (it goes no further: killed anywhere from here on, it
    // leaves what it leaves where it is held).
    std::string env_path;
    ASSERT_TRUE(test::wait_until([&] {
      for (const auto& e : std::filesystem::directory_iterator(paths_.runtime_dir + "/sessions")) {
        const auto id = Uuid::parse(e.path().filename().string());
        if (!id) continue;
        const auto env = read_text_file(paths_.launch_environment(*id));
        if (!env || env->find(secret) == std::string::npos) continue;
        if (c.hold == "record" && !exists(paths_.record(*id))) continue;
        env_path = paths_.launch_environment(*id);
        return true;
      }
      return false;
    }));
    ASSERT_TRUE(held.child.kill(SIGKILL));
    ASSERT_TRUE(held.ended());
    sandbox_.set_env("VORSA_TEST_START_HOLD", std::nullopt);

    auto next = vo(c.next);
    if (c.next[0] == "start") {
      EXPECT_EQ(next.exit_code(), 0) << next.err;
    } else {
      EXPECT_NE(next.out.find("removed the launch environment (with its secrets) that 1 interrupted start(s) left "
                              "behind"),
                std::string::npos)
          << next.out;
    }
    EXPECT_FALSE(exists(env_path));
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(paths_.runtime_dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const auto text = read_text_file(it->path().string());
      EXPECT_TRUE(!text || text->find(secret) == std::string::npos) << it->path();
    }
    test::end_sandbox_processes(sandbox_.state_dir());
    (void)reap_adopted_orphans();
  }
}

// ---- what reaches the worker ----------------------------------------------

// The worker's arguments when `vo start --attach` runs with `in` as its
// standard input and `out` as its standard output (the fake worker exits at
// once, so no attach follows); empty when no worker ran.
std::string worker_args(test::Sandbox& sandbox, int in, int out) {
  ::unlink(sandbox.path("args").c_str());
  sandbox.set_env("VORSA_WORKER", fake_worker(sandbox, cat("echo \"$@\" > ", sandbox.path("args"), "; exit 3")));
  SpawnPlan plan{VO_BIN, {"start", "--attach", "--workspace", sandbox.home(), "--", "sh"}};
  plan.stdin_mode = Stdio::fd;
  plan.fds[0] = in;
  plan.stdout_mode = Stdio::fd;
  plan.fds[1] = out;
  plan.stderr_mode = Stdio::null;
  auto child = Child::spawn(plan);
  EXPECT_TRUE(child);
  if (!child) return "";
  EXPECT_EQ(child->wait().value_or(-1), W_EXITCODE(1, 0));
  auto args = read_text_file(sandbox.path("args"));
  return args ? trimmed(*args) : "";
}

TEST_F(StartEndToEnd, AnAttachingStartSizesTheWorkerFromItsTerminal) {
  const std::string id_args = "worker --id ";
  struct Case {
    unsigned short rows, cols;
    std::string size;
  } cases[] = {{40, 120, "--rows 39 --cols 120"}, {0, 0, "--rows 23 --cols 80"}, {2, 5, "--rows 2 --cols 5"}};
  for (const auto& c : cases) {
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_row = c.rows;
    ws.ws_col = c.cols;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    const std::string args = worker_args(sandbox_, slave, slave);
    ::close(slave);
    ::close(master);
    EXPECT_TRUE(args.starts_with(id_args) && args.ends_with(" " + c.size)) << args;
  }
  // Input from a file has no size to give, whatever standard output is.
  test::write_file(sandbox_.path("input"), "typed\n");
  UniqueFd file = open_file(sandbox_.path("input"), O_RDONLY).value();
  UniqueFd devnull = open_file("/dev/null", O_WRONLY).value();
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd master_fd(master), slave_fd(slave);
  for (const int out : {devnull.get(), slave}) {
    const std::string args = worker_args(sandbox_, file.get(), out);
    EXPECT_TRUE(args.starts_with(id_args) && args.find("--rows") == std::string::npos) << args;
  }
}

TEST_F(StartEndToEnd, QuickLaunchWordsPickTheEngineTagAndCommand) {
  // The record the start wrote, as the fake worker found it.
  const std::string copy = sandbox_.path("record.json");
  sandbox_.set_env("VORSA_WORKER", fake_worker(sandbox_, cat("cp \"$(dirname \"$0\")/state/sessions/$3/session.json\" ",
                                                             copy, "; exit 3")));
  test::write_file(sandbox_.config_file(),
                   "default_engine = \"tool\"\n[engines.tool]\ncommand = [\"/bin/sh\"]\n"
                   "[shortcuts.tl]\nengine = \"tool\"\n");
  struct Case {
    std::vector<std::string> words;
    std::string tag, engine;
    std::vector<std::string> command;
  } cases[] = {
      {{}, "main", "tool", {"/bin/sh"}},
      {{"tool"}, "tool", "tool", {"/bin/sh"}},
      {{"tool", "review"}, "review", "tool", {"/bin/sh"}},
      {{"tl", "x"}, "x", "tool", {"/bin/sh"}},
      {{"/bin/echo", "hi"}, "echo", "tool", {"/bin/echo", "hi"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = vo(args);
    EXPECT_EQ(r.err, "vo: worker exited during startup: exit status: 3\n");
    auto record = nlohmann::json::parse(*read_text_file(copy));
    EXPECT_EQ(record["tag"], c.tag);
    EXPECT_EQ(record["engine"], c.engine) << c.tag;
    EXPECT_EQ(record["command"], c.command);
  }
}

TEST_F(StartEndToEnd, LaunchExecRunsTheProgramFoundOnTheLaunchPathWithCleanSignals) {
  const std::string bin = sandbox_.path("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  const std::string seen = sandbox_.path("seen");
  test::write_file(
      bin + "/prog",
      cat("#!/bin/sh\necho \"$@\" > ", seen, "\ngrep -E '^(SigIgn|SigBlk)' /proc/self/status >> ", seen, "\nexit 7\n"),
      0755);
  test::write_file(sandbox_.config_file(), cat("[engines.tool]\ncommand = [\"prog\", \"a b\"]\nenv = { PATH = \"", bin,
                                               ":/usr/bin:/bin\" }\n"
                                               "[engines.missing]\ncommand = [\"no-such-program\"]\n"));
  auto r = vo({"launch-exec", "--engine", "tool"});
  EXPECT_EQ(r.exit_code(), 7) << r.err;
  // Nothing ignored or blocked, although `vo` itself ignores SIGPIPE and
  // was started with the C library's two reserved signals ignored.
  EXPECT_EQ(*read_text_file(seen), "a b\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  auto missing = vo({"launch-exec", "--engine", "missing"});
  EXPECT_EQ(missing.exit_code(), 1);
  EXPECT_EQ(missing.err, "vo: exec no-such-program: No such file or directory (os error 2)\n");
}

// ---- a state root that runs out of space -------------------------------------
// Every write that fails for space says which file it was writing, a start
// whose worker failed says why, and nothing is left half-written.

const std::string kNoSpace = "No space left on device (os error 28)";
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// A regular expression that matches `text` literally.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A start, and the commands that write, on a state root that runs out of
// space: a small tmpfs over the sandbox's state directory.
class FullDisk : public StartEndToEnd {
 protected:
  void SetUp() override {
    std::string why;
    fs_ = test::SmallFilesystem::mount(sandbox_.state_dir(), 1 << 20, &why);
    if (!fs_) GTEST_SKIP() << "needs a small file system: " << why;
    sandbox_.set_env("VORSA_WORKSPACE", sandbox_.home());
    StartEndToEnd::SetUp();
  }

  // The writers' temporary files anywhere in the state tree.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(paths_.state_dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(it->path().string());
    }
    return found;
  }

  std::optional<test::SmallFilesystem> fs_;  // unmounted before the sandbox goes
};

TEST_F(FullDisk, EveryWriteThatFailsForSpaceNamesItsFile) {
  auto started = vo({"start", "--workspace", sandbox_.home(), "--tag", "a", "--", "sh"});
  ASSERT_EQ(started.exit_code(), 0) << started.err;
  const SessionRecord a = list_records(paths_).value().front();
  test::write_placed_record(paths_,
                            test::placed_record(paths_, sandbox_.home(), "b", Phase::exited, 1, test::gone_pid()));
  auto first = vo({"message", "send", "--to", "a", "--from", "b", "first"});
  ASSERT_EQ(first.exit_code(), 0) << first.err;
  const std::string mailbox = literal(paths_.messages_dir()) + "/[0-9a-f]{64}";

  fs_->leave_free(0);
  struct Case {
    std::vector<std::string> args;
    std::string file;  // a regular expression
  };
  const Case cases[] = {
      {{"start", "--workspace", sandbox_.home(), "--tag", "c", "--", "sh"},
       literal(paths_.state_sessions_dir()) + "/" + kUuid + "/session\\.json"},
      {{"rename", a.id.to_string(), "--tag", "renamed"}, literal(paths_.record(a.id))},
      {{"message", "send", "--to", "a", "--from", "b", "second"}, mailbox + "/msgs/" + kUuid + "\\.json"},
      {{"message", "ack", "--all", "--from", "a"}, mailbox + "/cursors/" + literal(a.id.to_string()) + "\\.json"},
  };
  for (const auto& c : cases) {
    auto r = vo(c.args);
    EXPECT_EQ(r.exit_code(), 1) << c.args[0];
    const std::string pattern = "vo: write " + c.file + ": " + literal(kNoSpace) + "\n";
    EXPECT_TRUE(std::regex_match(r.err, std::regex(pattern))) << r.err << "does not match\n" << pattern;
  }

  // Nothing half-written: no temporary file, and what the commands would
  // have changed is as it was.
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  fs_->unfill();
  auto records = list_records(paths_);
  ASSERT_TRUE(records) << records.error().to_string();
  EXPECT_EQ(records->size(), 2u);
  EXPECT_EQ(read_record(paths_.record(a.id))->tag, "a");
  auto messages = list_messages(paths_, sandbox_.home());
  ASSERT_TRUE(messages) << messages.error().to_string();
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ(messages->front().body, "first");
  auto inbox = vo({"message", "inbox", "--from", "a"});
  EXPECT_TRUE(inbox.out.find("first") != std::string::npos) << inbox.out << inbox.err;  // still unread
}

// With less and less room taken away, a start fails first in the client
// (its record, then the room it keeps for the worker's log) and then in the
// worker, until it starts. Each failure names the file that could not be
// written; the worker's is read from its log, which has room kept for it.
//
// A worker that runs out of room after it has recorded itself may find no
// room for its roll-back's record either; the start then keeps its state,
// as the containment of its processes is unproven, and says so. Whether
// that happens depends on timing: a record that a reader (the starting
// client's own readiness wait) still holds open keeps its page until it is
// closed, although a newer record has replaced it.
TEST_F(FullDisk, AStartThatRunsOutOfSpaceSaysWhy) {
  const std::string file = literal(paths_.state_sessions_dir()) + "/" + kUuid + "/[a-z.]+: " + literal(kNoSpace);
  const std::string worker_write = "worker exited during startup: exit status: 1: write " + file;
  const std::pair<std::string, std::regex> kinds[] = {
      {"client write", std::regex("vo: write " + file + "\n")},
      {"log room", std::regex("vo: create worker log: reserve [0-9]+ bytes for " + file + "\n")},
      {"worker write", std::regex("vo: " + worker_write + "\n")},
      {"worker write",
       std::regex("vo: startup failed: " + worker_write + "; rollback also failed: worker [0-9]+ exited before " +
                  "independent containment cleanup and left no conclusive cleanup record; startup containment for " +
                  kUuid + " could not be confirmed; preserved runtime and durable state\n")},
  };
  size_t kept = 0;  // starts whose state stays
  std::set<std::string> seen;
  bool started = false;
  for (uint64_t pages = 0; pages <= 64 && !started; ++pages) {
    fs_->unfill();
    fs_->leave_free(pages * fs_->block_size());
    auto r = vo({"start", "--workspace", sandbox_.home(), "--tag", cat("p", pages), "--", "sh"});
    started = r.exit_code() == 0;
    if (started) break;
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    bool known = false;
    for (const auto& [kind, pattern] : kinds) {
      if (std::regex_match(r.err, pattern)) {
        known = true;
        seen.insert(kind);
      }
    }
    if (r.err.ends_with("; preserved runtime and durable state\n")) ++kept;
    EXPECT_TRUE(known) << "with " << pages << " pages left: " << r.err;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(seen, (std::set<std::string>{"client write", "log room", "worker write"}));
  fs_->unfill();
  EXPECT_EQ(list_records(paths_).value().size(), 1u + kept);  // every other failed start was rolled back
}

}  // namespace
}  // namespace vorsa
