// `vo engines`, `vo profiles`, `vo launch-spec` and `vo snapshot` through
// the built program: the documents on standard output, their text forms, and
// that no configured or inherited secret reaches either.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/fs/atomic_write.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using test::write_file;

// Each test gets its own sandbox and starts without a config file, then writes one through
// config() when it needs it. The commands run as child processes, so settings reach them through
// the environment and files on disk.
class ConfigCommands : public testing::Test {
 protected:
  ConfigCommands() {
    ::mkdir(sandbox_.path("config").c_str(), 0700);
    ::mkdir(sandbox_.path("bin").c_str(), 0700);
    // Only claude exists in the one directory on PATH, so the availability of the other bare
    // command names does not depend on what the machine has installed.
    write_file(sandbox_.path("bin/claude"), "#!/bin/sh\n", 0755);
    sandbox_.set_env("PATH", sandbox_.path("bin"));
    sandbox_.set_env("SHELL", "/bin/sh");
    // Inherited credentials must never be echoed back.
    sandbox_.set_env("OPENAI_API_KEY", "sk-inherited-secret");
  }
  // Replaces the whole file, so a later call in the same test drops the earlier settings; an empty
  // string leaves nothing configured.
  void config(std::string_view toml) { write_file(sandbox_.config_file(), toml); }

  test::RunResult vo(std::vector<std::string> args) {
    args.insert(args.begin(), VO_BIN);
    return test::run(args);
  }

  // Runs a command that must succeed and print one JSON document: pretty,
  // keys sorted, a final newline (re-dumping the parsed value, whose keys
  // nlohmann sorts, gives the same bytes).
  nlohmann::json document(std::vector<std::string> args) {
    test::RunResult r = vo(args);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    // With exceptions turned off, bad JSON yields a discarded value, which lets the next check
    // fail with the raw output instead of aborting the test.
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(r.out, doc.dump(2) + "\n");
    // The list covers all the tests, so a value is looked for even when the current config does
    // not contain it. That keeps the check active for each command run through this helper.
    for (const char* secret : {"sk-inherited-secret", "sk-config-secret", "hunter2", "--yolo-secret-flag"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in\n" << r.out;
    }
    return doc;
  }

  test::Sandbox sandbox_;
};

TEST_F(ConfigCommands, EnginesJsonAndText) {
  config(R"(
[engines.mine]
command = ["/nonexistent/tool", "it's"]
env = { MY_PRIVATE_VAR = "hunter2" }
skip_permissions_argv = ["--yolo-secret-flag"]
[engines.a-rather-long-engine-name]
command = ["claude"]
)");
  nlohmann::json rows = document({"engines", "--json"});
  ASSERT_TRUE(rows.is_array());
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.at("name"));
  // Configured and built-in engines come back as one list sorted by name. The row indexes used
  // below depend on this order: 2 is codex, 5 is mine and 7 is shell.
  EXPECT_EQ(names, (std::vector<std::string>{"a-rather-long-engine-name", "claude", "codex", "gemini", "grok", "mine",
                                             "opencode", "shell"}));
  // The whole row is compared, so an extra key holding the engine's env or its skip-permissions
  // arguments would fail the test. Taking env_unset from the codex row states that both engines
  // remove the same names, without listing all 71 here.
  EXPECT_EQ(rows[5], nlohmann::json::parse(R"({"available": false, "command": ["/nonexistent/tool", "it's"],
                                               "env_unset": )" +
                                           rows[2]["env_unset"].dump() + R"(, "env_unset_count": 71,
                                               "name": "mine"})"));
  // The shell engine takes its program from SHELL, set to /bin/sh in the fixture. That absolute
  // path is available even though PATH holds only the sandbox directory.
  EXPECT_EQ(rows[7], nlohmann::json::parse(R"({"available": true, "command": ["/bin/sh", "-l"],
                                               "env_unset": [], "env_unset_count": 0, "name": "shell"})"));
  // --json is global: accepted before the subcommand as well.
  EXPECT_EQ(vo({"--json", "engines"}).out, rows.dump(2) + "\n");

  test::RunResult text = vo({"engines"});
  EXPECT_EQ(text.exit_code(), 0) << text.err;
  // Names are padded to 16 columns and a longer one is not cut: the 25-character name simply
  // pushes its row to the right. Command words are quoted as for a shell, which is why it's
  // appears as 'it'\''s'.
  EXPECT_EQ(text.out,
            "a-rather-long-engine-name available claude\n"
            "claude           available claude\n"
            "codex            missing   codex -c 'check_for_update_on_startup=false'\n"
            "gemini           missing   gemini\n"
            "grok             missing   grok\n"
            "mine             missing   /nonexistent/tool 'it'\\''s'\n"
            "opencode         missing   opencode\n"
            "shell            available /bin/sh -l\n");
  EXPECT_EQ(text.out.find("hunter2"), std::string::npos);
}

TEST_F(ConfigCommands, ProfilesJsonAndText) {
  // With nothing configured the text form says so in a sentence, while JSON stays an empty object
  // that a reader can parse without a special case.
  EXPECT_EQ(vo({"profiles"}).out, "no configured profiles\n");
  EXPECT_EQ(vo({"profiles", "--json"}).out, "{}\n");

  ::mkdir((sandbox_.home() + "/.zlaude").c_str(), 0700);
  // The directory in the home folder is enough to produce the zlaude profile expected below; the
  // config only defines work.
  write_file(sandbox_.home() + "/.zlaude/settings.json", "{}");
  config(R"(
[profiles.work]
env = { OPENAI_API_KEY = "sk-config-secret", CODEX_HOME = "/h/.work" }
cwd = "/src"
history_bytes = 1024
limits = { pids = 5 }
)");
  nlohmann::json profiles = document({"profiles", "--json"});
  // The API key set for work is left out of env while CODEX_HOME stays. Settings that were not
  // given appear as null or an empty container, so the keys are the same for both profiles.
  EXPECT_EQ(profiles, nlohmann::json::parse(R"({
    "work": {"args": [], "command": null, "cwd": "/src", "engine": null,
             "env": {"CODEX_HOME": "/h/.work"}, "executable": null, "history_bytes": 1024,
             "limits": {"pids": 5}},
    "zlaude": {"args": [], "command": null, "cwd": null, "engine": "claude",
               "env": {"CLAUDE_CONFIG_DIR": ")" +
                                            sandbox_.home() + R"(/.zlaude"},
               "executable": null, "history_bytes": null, "limits": {}}})"));

  test::RunResult text = vo({"profiles"});
  EXPECT_EQ(text.exit_code(), 0) << text.err;
  // A profile without an engine, null in JSON, prints as (default) here.
  EXPECT_EQ(text.out,
            "work                 engine=(default)\n"
            "zlaude               engine=claude\n");
}

TEST_F(ConfigCommands, LaunchSpecJsonAndText) {
  ::mkdir(sandbox_.path("work").c_str(), 0700);
  // SHARED is set by both engine and profile to show which one wins, and the detour through .. in
  // cwd must be gone from the result.
  config(R"(
default_profile = "p"
[engines.claude]
command = ["claude", "--model", "it's big"]
env = { SHARED = "engine" }
env_unset = ["EXTRA"]
skip_permissions_argv = ["--skip"]
[profiles.p]
engine = "claude"
env = { SHARED = "profile", B = "2" }
cwd = ")" +
         sandbox_.path("work/../work") + R"("
)");
  nlohmann::json spec = document({"launch-spec", "--json"});
  nlohmann::json unset = nlohmann::json::array();
  for (const auto& row : document({"engines", "--json"})) {
    if (row["name"] == "claude") unset = row["env_unset"];
  }
  // Names from the config are appended after the built-in ones, so EXTRA has to be last. This also
  // proves that the claude row was found, since unset starts as an empty array.
  ASSERT_EQ(unset.back(), "EXTRA");
  // The profile's value of SHARED replaces the engine's, and --skip is added to the end of the
  // command because skipping permissions is on unless refused.
  EXPECT_EQ(spec, nlohmann::json::parse(R"({
    "argv": ["claude", "--model", "it's big", "--skip"], "cwd": ")" +
                                        sandbox_.path("work") + R"(",
    "engine": "claude", "env_set": {"B": "2", "SHARED": "profile"},
    "env_unset": )" + unset.dump() + R"(, "profile": "p"})"));
  EXPECT_EQ(document({"--json", "launch-spec", "--no-skip-permissions"})["argv"],
            nlohmann::json::parse(R"(["claude", "--model", "it's big"])"));

  test::RunResult text = vo({"launch-spec"});
  EXPECT_EQ(text.exit_code(), 0) << text.err;
  std::string names;
  for (const auto& n : unset) names += (names.empty() ? "" : " ") + n.get<std::string>();
  // The count of 72 is the 71 names already listed for claude plus EXTRA. The names are joined
  // from the JSON output, so both forms must agree on content and order.
  EXPECT_EQ(text.out,
            "engine: claude\n"
            "profile: p\n"
            "cwd: " +
                sandbox_.path("work") +
                "\n"
                "argv: claude --model 'it'\\''s big' --skip\n"
                "env set:   B=2\n"
                "env set:   SHARED=profile\n"
                "env unset: 72 vars (" +
                names + ")\n");
  EXPECT_EQ(text.out.find("sk-inherited-secret"), std::string::npos);

  // The shell engine without a profile: no profile line, nothing set or removed.
  test::RunResult shell = vo({"launch-spec", "--engine", "shell", "--profile", "p", "--cwd", "/"});
  // The --engine option overrides the claude engine named by profile p, yet the profile's env
  // still applies. The unset list belongs to the engine, so EXTRA does not carry over and the
  // count is 0.
  EXPECT_EQ(shell.out,
            "engine: shell\nprofile: p\ncwd: /\nargv: /bin/sh -l\n"
            "env set:   B=2\nenv set:   SHARED=profile\nenv unset: 0 vars ()\n");
  // Emptying the config removes default_profile too, so the launch falls back to the shell engine
  // with a null profile. The text form then omits the profile line.
  config("");
  nlohmann::json plain = document({"launch-spec", "--json", "--cwd", "/"});
  EXPECT_EQ(plain, nlohmann::json::parse(R"({"argv": ["/bin/sh", "-l"], "cwd": "/", "engine": "shell",
                                             "env_set": {}, "env_unset": [], "profile": null})"));
  EXPECT_EQ(vo({"launch-spec", "--cwd", "/"}).out, "engine: shell\ncwd: /\nargv: /bin/sh -l\nenv unset: 0 vars ()\n");
}

TEST_F(ConfigCommands, SnapshotPrintsThePublicRecordsWithOrWithoutJson) {
  EXPECT_EQ(vo({"snapshot"}).out, "[]\n");
  // The paths are resolved in the test process and must match those the child finds, or snapshot
  // would not see the record written below.
  Paths paths = Paths::discover().value();
  SessionRecord r;
  r.id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  r.workspace = sandbox_.path("ws");
  r.tag = "default";
  r.engine = "codex";
  r.command = {"codex"};
  r.cwd = r.workspace;
  r.env = {{"CODEX_HOME", "/h/.codex"}, {"OPENAI_API_KEY", "sk-config-secret"}};
  r.created_at_ms = r.updated_at_ms = 100;
  r.phase = Phase::exited;
  // This path is only recorded. The test starts no worker for the session, so worker_alive is
  // expected to be false.
  r.socket_path = paths.socket(r.id);
  r.history_path = paths.state_session(r.id) + "/history.bin";
  // Writing the record straight to disk gives snapshot a session without launching an engine. The
  // stored env includes the key that the public form must leave out.
  ASSERT_TRUE(atomic_write_json(paths.record(r.id), to_json_value(r).value()));

  nlohmann::json all = document({"snapshot"});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["env"], nlohmann::json::parse(R"({"CODEX_HOME": "/h/.codex"})"));
  EXPECT_EQ(all[0]["worker_alive"], false);
  EXPECT_EQ(vo({"--json", "snapshot"}).out, all.dump(2) + "\n");
  // The record's phase is exited, so the --running filter leaves an empty list.
  EXPECT_EQ(vo({"snapshot", "--running"}).out, "[]\n");
}

// The expected text also leaves out the final newline, which the test adds when comparing.
struct Failure {
  const char* name;
  std::vector<std::string> args;
  const char* toml;
  std::string err;  // after "vo: "
};

TEST_F(ConfigCommands, FailuresAreReportedOnStandardErrorWithStatusOne) {
  // Only the unknown-key case carries this prefix with the config path. The bad reference and the
  // env name are reported by naming the profile or engine instead.
  const std::string parse = "parse " + sandbox_.config_file() + ": ";
  const std::vector<Failure> cases{
      {"unknown key",
       {"engines"},
       "[profiles.p]\nengine = \"claude\"\nbogus = 1\n",
       parse + "TOML parse error at line 3, column 1\n  |\n3 | bogus = 1\n  | ^^^^^\nunknown field `bogus`, "
               "expected one of `engine`, `executable`, `command`, `args`, `env`, `cwd`, `history_bytes`, `limits`"},
      {"bad reference",
       {"profiles", "--json"},
       "profiles.p.engine = \"nope\"\n",
       "profile \"p\" engine \"nope\" does not reference a configured engine"},
      {"env name with =",
       {"launch-spec"},
       "engines.e = { command = [\"x\"], env = { \"A=B\" = \"1\" } }\n",
       "engine \"e\" env name \"A=B\" must not contain '=' or NUL"},
      {"unknown profile", {"launch-spec", "--profile", "nope"}, "", "unknown profile nope"},
      {"unknown engine", {"--json", "launch-spec", "--engine", "nope"}, "", "unknown engine nope"},
  };
  for (const Failure& c : cases) {
    // Each case overwrites the config of the one before it, so the cases do not depend on their
    // order.
    config(c.toml);
    test::RunResult r = vo(c.args);
    EXPECT_EQ(r.exit_code(), 1) << c.name;
    // Standard output stays empty even with --json, so a script never receives a partial document;
    // the error remains plain text on the other stream.
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "vo: " + c.err + "\n") << c.name;
  }
}

}  // namespace
}  // namespace vorsa
