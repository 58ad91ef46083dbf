// `vo start`, `vo -` and `launch-exec` as a user runs them: the real worker
// where a session must run, and fake workers (small scripts named by
// VORSA_WORKER) where a start must fail in one precise way. Every failed
// start must end with its own message, leave no process of the sandbox
// behind and never leave launch-environment.json; it removes both session
// directories exactly when the session's containment was proven empty.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "lib/process/process_tree.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/spawn.hpp"
#include "support/sandbox.hpp"
#include "support/sandbox_processes.hpp"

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
                         [](const auto& info) { return info.param.name; });

// ---- what reaches the worker ----------------------------------------------

// The worker's arguments when `vo start --attach` runs with `stdin` as its
// standard input (the fake worker exits at once, so no attach follows).
std::string worker_args(test::Sandbox& sandbox, int stdin_fd) {
  sandbox.set_env("VORSA_WORKER", fake_worker(sandbox, cat("echo \"$@\" > ", sandbox.path("args"), "; exit 3")));
  SpawnPlan plan{VO_BIN, {"start", "--attach", "--workspace", sandbox.home(), "--", "sh"}};
  plan.stdin_mode = Stdio::fd;
  plan.fds[0] = stdin_fd;
  plan.stdout_mode = Stdio::null;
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
    const std::string args = worker_args(sandbox_, slave);
    ::close(slave);
    ::close(master);
    EXPECT_TRUE(args.starts_with(id_args) && args.ends_with(" " + c.size)) << args;
  }
  UniqueFd devnull = open_file("/dev/null", O_RDONLY).value();
  const std::string args = worker_args(sandbox_, devnull.get());
  EXPECT_TRUE(args.starts_with(id_args) && args.find("--rows") == std::string::npos) << args;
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

}  // namespace
}  // namespace vorsa
