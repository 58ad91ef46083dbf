// `vo doctor`: its checks one by one, the sessions check over records whose
// workers are played by real processes (a healthy answering worker, a dead
// one, a stopped one, one whose identity file disproves it), and the whole
// program's report, exit status and failure line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "lib/base/json.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/config/config.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/protocol/control_client.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/proc.hpp"
#include "support/fake_worker.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"
#include "vo/doctor_checks.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// The whole program's tests compare standard error with this text exactly, so it is the single
// line a failed run writes there. It keeps its newline so that it can also be appended to the
// report when both streams are merged.
const std::string kFailureLine = "vo: one or more doctor checks failed\n";
// It begins with a space because the count is put in front of it: "3" + kBrokenDetail reads "3
// broken/stale session(s); ...".
const std::string kBrokenDetail =
    " broken/stale session(s); run `vo kill SESSION`, or if safe recovery is refused, `vo forget SESSION "
    "--force`";

// One line of the text report.
std::string test_line(const std::string& status, const std::string& name, const std::string& detail) {
  // The status fills five columns and one space follows, so "OK" gets four spaces after it and
  // "WARN" two, and the name starts in the seventh column in both. The subtraction is unsigned, so
  // a status longer than five characters would wrap round and ask for a huge string.
  std::string line = status + std::string(5 - status.size(), ' ') + " " + name;
  // The name is padded to twenty columns. A longer one is left whole, and the test of its size
  // keeps the unsigned subtraction from wrapping.
  line += std::string(name.size() < 20 ? 20 - name.size() : 0, ' ');
  return line + " " + detail + "\n";
}

TEST(DoctorChecks, PathCheckFollowsLinksAndWantsADirectory) {
  test::Sandbox sandbox;
  test::write_file(sandbox.path("file"), "");
  // The link points at the sandbox's home, which is a directory, so the check has to look through
  // the link to accept it. The detail still shows the link's own path and not its target.
  ASSERT_EQ(::symlink(sandbox.home().c_str(), sandbox.path("link").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
    std::string detail;
  };
  // A plain file exists, so looking it up gives no system error and its detail is the bare path,
  // although the check fails. The last two cases fail in the lookup itself, and their details tell
  // a missing name (error 2) from a path that runs through a file (error 20).
  const std::vector<Case> cases{
      {sandbox.home(), true, sandbox.home()},
      {sandbox.path("link"), true, sandbox.path("link")},
      {sandbox.path("file"), false, sandbox.path("file")},
      {sandbox.path("none"), false, sandbox.path("none") + ": No such file or directory (os error 2)"},
      {sandbox.path("file/below"), false, sandbox.path("file/below") + ": Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_value(path_check("state_root", c.path)),
              (nlohmann::json{{"name", "state_root"}, {"ok", c.ok}, {"detail", c.detail}}))
        << c.path;
  }
}

TEST(DoctorChecks, SocketPathMustStayBelowTheAddressSize) {
  // runtime + "/sessions/" + 36 + "/control.sock": 59 bytes after the root.
  for (auto [root_bytes, fits] : {std::pair<size_t, bool>{48, true}, {49, false}}) {
    // On Linux a socket address holds 108 bytes of path, the closing NUL among them. A root of 48
    // bytes gives 48 + 59 = 107, which leaves room for the NUL; a root of 49 gives 108, which does
    // not. The two cases sit on either side of that limit.
    Paths paths;
    // The leading slash is one of the root's bytes, hence one letter fewer than root_bytes.
    paths.runtime_dir = "/" + std::string(root_bytes - 1, 'r');
    const nlohmann::json check = to_json_value(socket_path_check(paths));
    // The check runs before any session exists, so it builds the path with the nil id. An id's
    // text has 36 characters whatever its value, so the length found here holds for real sessions
    // too.
    const std::string want = paths.runtime_dir + "/sessions/00000000-0000-0000-0000-000000000000/control.sock";
    // This guards the test's own arithmetic: if the layout below the runtime directory changed,
    // the two root sizes would no longer sit at the limit, and this line would tell so.
    EXPECT_EQ(want.size(), root_bytes + 59);
    EXPECT_EQ(check, (nlohmann::json{{"name", "unix_socket_path"}, {"ok", fits}, {"detail", want}}));
  }
}

TEST(DoctorChecks, LimitsCheckWarnsWithTheSuffixOrPasses) {
  // Of the three required controllers the probe found only pids, so the controllers entry must
  // come out false, though the probe has no field that says so: it follows from the list. hugetlb
  // is not required but is still listed as available. The scope's entry repeats the probe's detail
  // as it is, while the top-level detail gains the suffix about unlimited sessions.
  CgroupLimitProbe failed{.controllers = {"hugetlb", "pids"},
                          .detail = "cgroup v2 is mounted but required controller(s) are absent: cpu, memory",
                          .cgroup_v2 = true,
                          .scope_ok = false};
  EXPECT_EQ(to_json_value(limits_check(failed)), nlohmann::json::parse(R"({
    "available": false,
    "detail": "cgroup v2 is mounted but required controller(s) are absent: cpu, memory; resource limits unavailable, but unlimited sessions still work",
    "name": "cgroup_limits",
    "ok": false,
    "prerequisites": {
      "cgroup_v2": true,
      "controllers": {"available": ["hugetlb", "pids"], "ok": false, "required": ["cpu", "memory", "pids"]},
      "delegated_systemd_user_scope": {
        "detail": "cgroup v2 is mounted but required controller(s) are absent: cpu, memory",
        "method": "temporary_scope_via_launch_path",
        "ok": false,
        "verifies": ["trusted_systemd_run_systemctl_sleep", "systemd_user_manager", "delegate_yes", "writable_cgroup_procs"]
      }
    },
    "required": false,
    "severity": "warning"})"));

  // The list holds more than the required controllers and in another order than the report's
  // "required" list, so the check has to look for each required name and not compare the lists.
  CgroupLimitProbe passed{
      .controllers = {"cpuset", "cpu", "io", "memory", "pids"},
      .detail = "verified a temporary delegated systemd --user scope with memory, pids, and cpu controls",
      .cgroup_v2 = true,
      .scope_ok = true};
  // Here the detail must equal the probe's own text, without the suffix that a failed probe gets,
  // and the severity turns from "warning" to "ok".
  const nlohmann::json check = to_json_value(limits_check(passed));
  EXPECT_EQ(check["detail"], passed.detail);
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["available"], true);
  EXPECT_EQ(check["severity"], "ok");
  EXPECT_EQ(check["prerequisites"]["controllers"]["ok"], true);
  EXPECT_EQ(check["prerequisites"]["delegated_systemd_user_scope"]["ok"], true);
}

TEST(DoctorChecks, OnlyAFailureThatIsNoWarningFailsTheReport) {
  const nlohmann::json ok_check{{"name", "linux"}, {"ok", true}, {"detail", "linux"}};
  // Its ok is false like that of a real failure; the severity is what keeps it from failing the
  // report.
  const nlohmann::json warning{{"name", "cgroup_limits"}, {"ok", false}, {"severity", "warning"}, {"detail", "w"}};
  const nlohmann::json failed{{"name", "config"}, {"ok", false}, {"detail", "bad\nline two"}};
  // A detail that is a number and not text must not break the text report. The line is printed
  // with an empty detail, which leaves the separating space before its newline.
  const nlohmann::json no_text{{"name", "odd"}, {"ok", true}, {"detail", 5}};

  nlohmann::json checks{ok_check, warning, no_text};
  EXPECT_EQ(doctor_document(checks), (nlohmann::json{{"checks", checks}, {"ok", true}, {"warnings", 1}}));
  // Adding the failure turns the document's ok to false but leaves the warnings at 1, so failures
  // are not counted among the warnings.
  checks.push_back(failed);
  EXPECT_EQ(doctor_document(checks), (nlohmann::json{{"checks", checks}, {"ok", false}, {"warnings", 1}}));
  // The newline inside the failed check's detail is printed as it is, so one check can take more
  // than one line of the report.
  EXPECT_EQ(doctor_text(checks),
            "OK    linux                linux\n"
            "WARN  cgroup_limits        w\n"
            "OK    odd                  \n"
            "FAIL  config               bad\nline two\n");
}

// The entries of the config checks as the report holds them.
nlohmann::json config_entries(const Paths& paths) {
  // It starts as an array so that no checks at all would compare as [] and not as null.
  nlohmann::json entries = nlohmann::json::array();
  for (const DoctorCheck& check : config_checks(paths)) entries.push_back(to_json_value(check));
  return entries;
}

TEST(DoctorChecks, ConfigCountsEnginesAndProfilesOrShowsTheLoaderError) {
  test::Sandbox sandbox;
  const Paths paths = Paths::discover().value();
  // The expected counts are taken from the loader and not written as numbers, so the test holds
  // when the built-in engines or profiles change.
  const Config loaded = Config::load(paths).value();
  EXPECT_EQ(config_entries(paths),
            nlohmann::json::array(
                {{{"name", "config"},
                  {"ok", true},
                  {"detail", cat(loaded.engines.size(), " engines, ", loaded.profiles.size(), " profiles")}}}));
  // The same Paths value is used again after the file changed, so each run of the config checks
  // has to load the configuration anew.
  test::write_file(sandbox.config_file(), "bogus = 1\n");
  const nlohmann::json checks = config_entries(paths);
  // A configuration that cannot be loaded gives a single entry: there are no engines or profiles
  // to look through for credential variables.
  ASSERT_EQ(checks.size(), 1u) << checks;
  EXPECT_EQ(checks[0]["ok"], false);
  EXPECT_EQ(checks[0]["detail"], Config::load(paths).error().to_string());
  EXPECT_NE(checks[0]["detail"].get<std::string>().find("unknown field `bogus`"), std::string::npos) << checks;
}

// A configuration that sets a provider credential variable for an agent
// engine loads, but the variable never reaches the workload: the config
// entry stays as for any configuration that loads, and a warning of its own
// follows it.
TEST(DoctorChecks, ConfigWarnsOfCredentialVariablesThatAgentEnginesNeverGet) {
  test::Sandbox sandbox;
  const Paths paths = Paths::discover().value();
  // Two settings must be reported and two left alone. Engine "agent" and profile "p", which runs
  // on claude, set credential variables for agent engines. Engine "shell" keeps its variable, and
  // so does profile "plain", which names no engine and thus runs on the default one, the shell.
  // PLAIN is no credential and must not be named either.
  test::write_file(sandbox.config_file(),
                   "[engines.agent]\ncommand = [\"agent\"]\nenv = { OPENAI_API_KEY = \"e\", PLAIN = \"1\" }\n"
                   "[engines.shell]\ncommand = [\"/bin/sh\"]\nenv = { OPENAI_API_KEY = \"kept\" }\n"
                   "[profiles.p]\nengine = \"claude\"\nenv = { ANTHROPIC_API_KEY = \"p\", HF_TOKEN = \"t\" }\n"
                   "[profiles.plain]\nenv = { GEMINI_API_KEY = \"default engine shell\" }\n");
  const Config loaded = Config::load(paths).value();
  const nlohmann::json checks = config_entries(paths);
  // The detail names one setting for each variable, so profile "p" appears twice, engines before
  // profiles. The first entry is the same as without the warning.
  EXPECT_EQ(checks, nlohmann::json::array(
                        {{{"name", "config"},
                          {"ok", true},
                          {"detail", cat(loaded.engines.size(), " engines, ", loaded.profiles.size(), " profiles")}},
                         {{"name", "config_credentials"},
                          {"ok", false},
                          {"severity", "warning"},
                          {"detail",
                           "provider credential variables are removed from every agent engine's environment, so these "
                           "settings have no effect: engine \"agent\" env sets OPENAI_API_KEY, profile \"p\" env sets "
                           "ANTHROPIC_API_KEY, profile \"p\" env sets HF_TOKEN"}}}));
  // A warning: shown as such, counted, and the report still passes.
  EXPECT_EQ(doctor_document(checks)["warnings"], 1);
  EXPECT_TRUE(summarize(checks).ok);
  EXPECT_TRUE(doctor_text(checks).starts_with("OK    config               " + checks[0]["detail"].get<std::string>() +
                                              "\nWARN  config_credentials   provider credential"))
      << doctor_text(checks);
}

// Answers the status requests that arrive on `path` until it goes.
class AnsweringWorker {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns: its connection waits in the backlog until the loop accepts it.
  explicit AnsweringWorker(const std::string& path) : listener_(test::listen_at(path)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        // The wait ends after 20 ms at the latest, so the loop comes back to look at stop_ even
        // when no client connects. A plain blocking accept would leave the destructor waiting in
        // join for good.
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        auto frame = read_frame(conn.get());
        // Both a failed read and one that yields no frame end here. The connection closes as conn
        // goes out of scope, and the loop goes on to the next client.
        if (!frame || !*frame) continue;
        auto request = frame_json<Request>(std::move(**frame));
        // The answer carries the id of the request, and its phase is "running" whatever the
        // session's record says. The result of the write is dropped on purpose: a client that has
        // already given up is no failure of the worker.
        if (request) (void)write_json(conn.get(), Response::success(request->request_id, {{"phase", "running"}}));
      }
    });
  }
  ~AnsweringWorker() {
    // The flag must be set before the join, or the loop would not end. The join comes before the
    // members are destroyed, so the thread does not use a closed listener.
    stop_ = true;
    thread_.join();
  }

 private:
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A stand-in worker process that waits until it is killed. It holds a copy
// of every descriptor open at the fork.
test::Child idle_process() {
  return test::Child::fork([] {
    // pause returns whenever a signal handler has run, so the loop puts the process back to sleep.
    for (;;) ::pause();
    return 0;
  });
}

// Each test gets a sandbox of its own with an empty registry, fills it through add() and looks at
// the result of check().
class SessionsCheck : public testing::Test {
 protected:
  SessionsCheck() : paths_(Paths::discover().value()) {}

  SessionRecord add(const std::string& tag, uint64_t created, Phase phase, uint32_t worker_pid,
                    Uuid id = Uuid::new_v4()) {
    // The id is a parameter because a test may need the session's paths before its record can be
    // written: a socket that a child is to inherit must exist before the fork, while the record
    // needs the pid that the fork gives.
    SessionRecord r = test::placed_record(paths_, sandbox_.home(), tag, phase, created, worker_pid, id);
    test::write_placed_record(paths_, r);
    return r;
  }

  nlohmann::json check() {
    // The check itself does not know how to reach a worker: it calls this function for that. An
    // error from the exchange is passed on and becomes the record's rpc_error, and the answer's
    // content is dropped, so a successful status exchange is enough to count as reachable. The two
    // limits of half a second keep a worker that accepts but does not answer from holding up the
    // test.
    return to_json_value(sessions_check(paths_, [](const SessionRecord& r) -> Status {
      TRY(rpc(r, op::Status{}, std::nullopt, {.connect = 500ms, .io = 500ms}));
      return ok();
    }));
  }

  // The order of these two matters: members are initialised in the order of their declaration, so
  // the sandbox is in place when the constructor looks up the paths.
  test::Sandbox sandbox_;
  Paths paths_;
};

TEST_F(SessionsCheck, ListsDeadStoppedAndDisprovedWorkersWithTheirRecovery) {
  // An empty registry passes, and broken_sessions is present as an empty array, so a reader of the
  // JSON need not test for the key.
  EXPECT_EQ(check(), (nlohmann::json{{"name", "sessions"},
                                     {"ok", true},
                                     {"detail", "0 session record(s), none broken"},
                                     {"broken_sessions", nlohmann::json::array()}}));

  const uint32_t self = static_cast<uint32_t>(::getpid());
  // The test's own process serves as the worker's pid, since it is certain to be alive. The
  // creation values fall from 7 to 2 in this test, and the broken sessions are expected in that
  // order, the highest value first: stopped (6), dead (4), disproved (3).
  const SessionRecord healthy = add("healthy", 7, Phase::running, self);
  AnsweringWorker healthy_worker(healthy.socket_path);

  // Stopped: alive and proved so, its socket accepting into the backlog,
  // but nothing ever answers before the exchange's deadline.
  const Uuid stopped_id = Uuid::new_v4();
  // The socket has to be listening before the fork, as the child holds it only by inheriting the
  // descriptor. Its path follows from the id, which is why the id is made first and handed to
  // add() afterwards.
  UniqueFd listener = test::listen_at(paths_.socket(stopped_id));
  test::Child stopped_process = idle_process();
  listener.reset();  // the stopped process holds the only listener
  // Before the child's own end kills it.
  const ScopeExit resume([pid = stopped_process.pid()] { ::kill(pid, SIGCONT); });
  const SessionRecord stopped =
      add("stopped", 6, Phase::running, static_cast<uint32_t>(stopped_process.pid()), stopped_id);
  // This identity names the process as it really runs, in contrast to the one written for the
  // disproved worker below, so worker_alive must be true although nothing answers.
  test::write_worker_identity(paths_, stopped.id, stopped_process.pid());
  ASSERT_EQ(::kill(stopped_process.pid(), SIGSTOP), 0);
  // kill returns before the stop has surely taken effect, so the test waits until the process
  // table shows it. The read can fail or find no process, and both count as not stopped yet.
  ASSERT_TRUE(test::wait_until([&] {
    auto st = read_process_stat(stopped_process.pid());
    return st && *st && proc_state_stopped((*st)->state);
  }));

  // Its worker is gone too, but a session that has exited needs none, so it must not be listed.
  // The next record differs from it in its phase and is broken for that reason.
  add("exited", 5, Phase::exited, test::gone_pid());
  const SessionRecord dead = add("dead", 4, Phase::running, test::gone_pid());

  // Disproved: a live process, but the identity file names another start;
  // whatever answers on its socket does not make it alive.
  test::Child impostor = idle_process();
  // A session that is still exiting needs its worker, so this phase is checked like running. The
  // pid alone would pass for a live worker here.
  const SessionRecord disproved = add("disproved", 3, Phase::exiting, static_cast<uint32_t>(impostor.pid()));
  // The extra argument is what makes this identity disagree with the process; the call for the
  // stopped worker leaves it out.
  test::write_worker_identity(paths_, disproved.id, impostor.pid(), 1);
  AnsweringWorker disproved_worker(disproved.socket_path);

  // A failed session is over as well. Its pid is alive and no socket was set up for it, yet it
  // must not be listed.
  add("failed", 2, Phase::failed, self);

  const nlohmann::json got = check();
  EXPECT_EQ(got["ok"], false);
  EXPECT_EQ(got["detail"], "3" + kBrokenDetail);
  const nlohmann::json& broken = got["broken_sessions"];
  // The loop below reads three entries by index, so a wrong number has to end the test here.
  ASSERT_EQ(broken.size(), 3u) << got.dump(2);

  struct Want {
    const SessionRecord* record;
    bool alive;
    bool reachable;
  };
  // The three records cover the combinations of alive and reachable other than both true. Neither
  // sign is enough by itself: the stopped worker is alive but silent, and the disproved one's
  // socket answers although its process is not the recorded worker.
  const Want want[] = {{&stopped, true, false}, {&dead, false, false}, {&disproved, false, true}};
  for (size_t i = 0; i < 3; ++i) {
    const SessionRecord& r = *want[i].record;
    const std::string id = r.id.to_string();
    EXPECT_EQ(broken[i]["id"], id);
    EXPECT_EQ(broken[i]["selector"], r.selector());
    EXPECT_EQ(broken[i]["phase"], phase_name(r.phase));
    EXPECT_EQ(broken[i]["worker_alive"], want[i].alive) << r.tag;
    EXPECT_EQ(broken[i]["worker_reachable"], want[i].reachable) << r.tag;
    // The error is null exactly when the exchange succeeded, so the disproved worker has none
    // although it is listed as broken.
    EXPECT_EQ(broken[i]["rpc_error"].is_null(), want[i].reachable) << r.tag;
    EXPECT_EQ(broken[i]["recovery"],
              (nlohmann::json{{"kill", "vo kill " + id}, {"forget", "vo forget " + id + " --force"}}));
  }
  // Only this error is compared in full. Nothing ever listened at the dead session's path, so
  // connecting fails at once with error 2.
  EXPECT_EQ(broken[1]["rpc_error"], cat("connect ", dead.socket_path, ": No such file or directory (os error 2)"));
}

TEST_F(SessionsCheck, AnUnreadableRegistryFailsTheCheck) {
  // A plain file among the session directories makes the listing fail as a whole. The check must
  // then report that error and fail, and not pass as if there were no sessions.
  test::write_file(paths_.state_dir + "/sessions/stray", "");
  EXPECT_EQ(check(),
            (nlohmann::json{{"name", "sessions"},
                            {"ok", false},
                            {"detail", "cannot inspect session records: " + list_records(paths_).error().to_string()},
                            {"broken_sessions", nlohmann::json::array()}}));
}

TEST_F(SessionsCheck, AStartUnderWayIsNoFailureButWhatAnInterruptedOneLeftIs) {
  // A start between writing its record and its worker recording a pid.
  const SessionRecord starting =
      test::placed_record(paths_, sandbox_.home(), "starting", Phase::starting, 1, std::nullopt);
  test::write_placed_record(paths_, starting);
  const std::string start_lock = paths_.runtime_session(starting.id) + "/start.lock";
  const std::string launch_environment = paths_.launch_environment(starting.id);
  {
    // The lock lasts until the end of this block. While it is held the session is not broken and
    // the environment file must stay, since the worker has yet to read it; the checks after the
    // block run on the same record without the lock.
    auto held = FileLock::exclusive(start_lock, true);
    ASSERT_TRUE(held);
    test::write_file(launch_environment, "{\"SECRET\": \"hunter2\"}");
    // Its secrets stay, and are named.
    EXPECT_EQ(check(), (nlohmann::json{{"name", "sessions"},
                                       {"ok", true},
                                       {"detail",
                                        "1 session record(s), none broken; 1 launch environment(s) (with their "
                                        "secrets) kept, as their session's start or worker may still read them: " +
                                            launch_environment},
                                       {"broken_sessions", nlohmann::json::array()}}));
  }
  // The starting process is gone, and with it the lock: nothing can read
  // the secrets any more.
  nlohmann::json got = check();
  EXPECT_EQ(got["ok"], false);
  // The same record now counts as broken, "1" + kBrokenDetail, and the note about the removed file
  // follows it. The check thus changes the disk: it deletes the secrets, but leaves the session to
  // the user's choice.
  EXPECT_EQ(got["detail"], "1" + kBrokenDetail +
                               "; removed the launch environment (with its secrets) that 1 interrupted start(s) left "
                               "behind");
  EXPECT_FALSE(std::filesystem::exists(launch_environment));
  ASSERT_EQ(got["broken_sessions"].size(), 1u);
  EXPECT_EQ(got["broken_sessions"][0]["id"], starting.id.to_string());

  // Starts killed before their first record, one while it wrote the
  // launch environment, with the launch's secrets: those go at once, and
  // the check says so once.
  std::filesystem::remove_all(paths_.state_session(starting.id));
  std::filesystem::remove_all(paths_.runtime_session(starting.id));
  // These directories have no record in the state tree, so the registry does not list them; the
  // check has to find them in the runtime tree.
  std::vector<std::string> leftovers{paths_.runtime_session(Uuid::new_v4()), paths_.runtime_session(Uuid::new_v4())};
  // The ids are random, while the report gives the leftovers in the order of their paths. Sorting
  // here makes the expected list match.
  std::sort(leftovers.begin(), leftovers.end());
  for (const std::string& leftover : leftovers) ASSERT_EQ(::mkdir(leftover.c_str(), 0700), 0);
  // One file has its final name and the other is a temporary whose writer is gone, as left by a
  // process killed in the middle of the write. Both hold secrets, so both must be removed, and the
  // detail counts two.
  const std::vector<std::string> secrets{
      leftovers[0] + "/launch-environment.json",
      test::place_temporary(leftovers[1], "launch-environment.json", test::gone_pid())};
  test::write_file(secrets[0], "{\"SECRET\": \"hunter2\"}");
  // The text is written for one leftover. For two, substr(1) drops the leading "1" and the
  // expected string puts a "2" there.
  const std::string leftover_detail =
      "1 leftover session director(ies) of an interrupted start or removal; run `vo prune` to remove them";
  EXPECT_EQ(check(), (nlohmann::json{{"name", "sessions"},
                                     {"ok", false},
                                     {"detail",
                                      "0 session record(s), none broken; removed the launch environment (with its "
                                      "secrets) that 2 interrupted start(s) left behind; 2" +
                                          leftover_detail.substr(1)},
                                     {"broken_sessions", nlohmann::json::array()},
                                     {"leftovers", leftovers}}));
  for (const std::string& secret : secrets) EXPECT_FALSE(std::filesystem::exists(secret)) << secret;
  // With one directory removed by hand, the other is still reported: the check deletes secrets but
  // not the directories. The note about removed environments is gone, since the previous run left
  // none to remove.
  std::filesystem::remove_all(leftovers[1]);
  EXPECT_EQ(check(), (nlohmann::json{{"name", "sessions"},
                                     {"ok", false},
                                     {"detail", "0 session record(s), none broken; " + leftover_detail},
                                     {"broken_sessions", nlohmann::json::array()},
                                     {"leftovers", {leftovers[0]}}}));
}

// The program as a whole. The limits check is whatever this machine gives:
// on one without a delegating systemd user manager it is the one warning.
test::RunResult vo_doctor(std::vector<std::string> args, bool merged = false) {
  std::vector<std::string> argv{VO_BIN, "doctor"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The shell takes the word after its script as $0 and the rest as $@, so exec "$0" "$@" runs the
  // program with its arguments unchanged. Both streams then go to one pipe, which shows the order
  // in which the program wrote to them.
  if (merged) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  return test::run(argv);
}

const nlohmann::json& entry_named(const nlohmann::json& doc, const std::string& name) {
  // It is static because the function returns a reference, which must outlive the call when no
  // entry is found. Otherwise the reference points into doc, so the caller has to keep doc alive
  // while using it.
  static const nlohmann::json none;
  for (const auto& c : doc["checks"])
    if (c["name"] == name) return c;
  ADD_FAILURE() << "no check " << name;
  return none;
}

bool cgroup2_at_default_root() {
  struct statfs fs;
  // A failed statfs counts as no cgroup v2 there. The cast is needed because the type of f_type,
  // and with it its sign, differs between platforms.
  return ::statfs("/sys/fs/cgroup", &fs) == 0 && static_cast<uint64_t>(fs.f_type) == kCgroup2SuperMagic;
}

TEST(DoctorBinary, PassesWithTheLimitsProbeAsTheOnlyWarning) {
  test::Sandbox sandbox;
  const test::RunResult text = vo_doctor({});
  EXPECT_EQ(text.exit_code(), 0) << text.out << text.err;
  EXPECT_EQ(text.err, "");
  const test::RunResult json = vo_doctor({"--json"});
  EXPECT_EQ(json.exit_code(), 0) << json.err;
  EXPECT_EQ(json.err, "");
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  // Parsing the output and printing it again must give the same bytes. This fixes the form of the
  // JSON: two spaces of indentation, keys in sorted order and a single newline at the end.
  EXPECT_EQ(json.out, doc.dump(2) + "\n");

  std::vector<std::string> names;
  for (const auto& c : doc["checks"]) names.push_back(c["name"]);
  // The order is part of what is tested, as the text report prints the checks in the same order.
  EXPECT_EQ(names, (std::vector<std::string>{"linux", "runtime_root", "state_root", "unix_socket_path", "cgroup_limits",
                                             "config", "sessions"}));
  EXPECT_EQ(doc["ok"], true);
  const nlohmann::json& limits = entry_named(doc, "cgroup_limits");
  // The probe's own answer decides what the rest of the test expects, so the test passes on
  // machines with and without usable limits.
  const bool limited = limits["ok"] == true;
  EXPECT_EQ(doc["warnings"], limited ? 0 : 1);
  EXPECT_EQ(limits["required"], false);
  EXPECT_EQ(limits["prerequisites"]["delegated_systemd_user_scope"]["ok"], limited);

  // The expected text is built from the JSON of the other run, so the two forms must agree on each
  // status and detail.
  std::string want_text;
  for (const auto& c : doc["checks"]) {
    const bool warning = c["name"] == "cgroup_limits" && !limited;
    EXPECT_TRUE(warning || c["ok"] == true) << c;
    want_text += test_line(warning ? "WARN" : "OK", c["name"], c["detail"]);
  }
  EXPECT_EQ(text.out, want_text);
  if (!limited) {
    const std::string detail = limits["detail"];
    EXPECT_TRUE(detail.ends_with("; resource limits unavailable, but unlimited sessions still work")) << detail;
    // cgroup v2 only beside a v1 hierarchy: the probe stops at the identity.
    if (!cgroup2_at_default_root()) {
      EXPECT_TRUE(detail.starts_with("cgroup v2 unavailable: ")) << detail;
      EXPECT_EQ(limits["prerequisites"]["cgroup_v2"], false);
    }
  }
  EXPECT_EQ(entry_named(doc, "sessions")["detail"], "0 session record(s), none broken");
}

TEST(DoctorBinary, AFailingCheckFailsTheCommandAfterTheWholeReport) {
  struct Case {
    std::string check;
    std::function<std::string(test::Sandbox&)> arrange;  // the check's expected detail
  };
  const std::vector<Case> cases{
      {"unix_socket_path",
       [](test::Sandbox& sandbox) {
         // The directory's name has 8 + 40 = 48 bytes. With the slash before it and the 59 bytes
         // that follow the root, that makes 108 before the sandbox's own path is counted, so the
         // socket path is too long wherever the sandbox lies.
         const std::string runtime = sandbox.path("runtime-" + std::string(40, 'x'));
         sandbox.set_env("VORSA_RUNTIME_DIR", runtime);
         return runtime + "/sessions/00000000-0000-0000-0000-000000000000/control.sock";
       }},
      {"config",
       [](test::Sandbox& sandbox) {
         test::write_file(sandbox.config_file(), "version = 1\nbogus = 1\n");
         // The loader is run here in the test's process to get the text that the program, which
         // reads the same file, must show.
         const std::string error = Config::load(Paths::discover().value()).error().to_string();
         EXPECT_NE(error.find("unknown field `bogus`"), std::string::npos) << error;
         return error;
       }},
      {"sessions",
       [](test::Sandbox& sandbox) {
         const Paths paths = Paths::discover().value();
         test::write_placed_record(
             paths, test::placed_record(paths, sandbox.home(), "default", Phase::running, 1, test::gone_pid()));
         return "1" + kBrokenDetail;
       }},
  };
  for (const Case& c : cases) {
    // A new sandbox for each case keeps one failure from showing up in the next. It must exist
    // before arrange runs, since that changes its environment or its files.
    test::Sandbox sandbox;
    const std::string detail = c.arrange(sandbox);

    const test::RunResult json = vo_doctor({"--json"});
    EXPECT_EQ(json.exit_code(), 1) << c.check << json.err;
    EXPECT_EQ(json.err, kFailureLine) << c.check;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["ok"], false);
    // One failed check does not cut the report short: the seven entries are there, also when the
    // configuration cannot be loaded.
    EXPECT_EQ(doc["checks"].size(), 7u) << c.check;
    for (const auto& entry : doc["checks"]) {
      if (entry["name"] == c.check) {
        EXPECT_EQ(entry["ok"], false);
        EXPECT_EQ(entry["detail"], detail);
      } else if (entry["name"] != "cgroup_limits") {
        // The other checks must still pass, so a failure stays with its own entry. The limits
        // entry is left out, since it depends on the machine.
        EXPECT_EQ(entry["ok"], true) << c.check << ": " << entry;
      }
    }
    if (c.check == "sessions") {
      const nlohmann::json& broken = entry_named(doc, "sessions")["broken_sessions"];
      ASSERT_EQ(broken.size(), 1u);
      EXPECT_EQ(broken[0]["worker_alive"], false);
      EXPECT_EQ(broken[0]["worker_reachable"], false);
      EXPECT_EQ(broken[0]["recovery"]["kill"], "vo kill " + broken[0]["id"].get<std::string>());
    }

    // The runs are repeated on the same sandbox and must give the same result, so the report may
    // not repair or remove the broken record it finds.
    const test::RunResult text = vo_doctor({});
    EXPECT_EQ(text.exit_code(), 1) << c.check;
    EXPECT_EQ(text.err, kFailureLine) << c.check;
    EXPECT_NE(text.out.find(test_line("FAIL", c.check, detail)), std::string::npos) << text.out;
    EXPECT_TRUE(text.out.starts_with("OK    linux ")) << text.out;

    // On one stream, the failure comes after the last line of the report.
    EXPECT_EQ(vo_doctor({"--json"}, true).out, json.out + kFailureLine) << c.check;
    EXPECT_EQ(vo_doctor({}, true).out, text.out + kFailureLine) << c.check;
  }
}

}  // namespace
}  // namespace vorsa
