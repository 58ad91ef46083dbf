/*
 * Writes configuration files and session records into a sandbox and checks the JSON that the
 * engine, profile and session listings make of them: what is shown, in what order, and what is
 * held back. One fixture sets up a config file and a one-directory PATH for the engine and profile
 * listings, the other stores record files that the session snapshot reads back. Both pass their
 * paths_ to the listing under test, so a test has to put its files in place before it asks.
 * Profile JSON is also read back into a ProfileConfig, which ties the listing to its reader.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "api/read/listings.hpp"
#include "lib/base/json.hpp"
#include "lib/config/profile_json.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using test::write_file;

class Listings : public testing::Test {
 protected:
  // PATH is narrowed to the sandbox's bin directory, which holds a single executable stub, so
  // engines installed on the host cannot change which rows count as available. The two directories
  // are made before any file is written into them.
  Listings() {
    paths_.runtime_dir = sandbox_.runtime_dir();
    paths_.state_dir = sandbox_.state_dir();
    paths_.config_file = sandbox_.config_file();
    ::mkdir(sandbox_.path("config").c_str(), 0700);
    ::mkdir(sandbox_.path("bin").c_str(), 0700);
    write_file(sandbox_.path("bin/claude"), "#!/bin/sh\n", 0755);
    sandbox_.set_env("PATH", sandbox_.path("bin"));
    sandbox_.set_env("SHELL", "/bin/sh");
  }
  void config(std::string_view toml) { write_file(paths_.config_file, toml); }

  test::Sandbox sandbox_;
  Paths paths_;
};

TEST_F(Listings, BuiltinEngines) {
  nlohmann::json rows = engines_json(paths_).value();
  ASSERT_EQ(rows.size(), 6u);
  std::vector<std::string> names, available;
  for (const auto& row : rows) {
    names.push_back(row["name"]);
    if (row["available"]) available.push_back(row["name"]);
    EXPECT_EQ(row["env_unset_count"], row["env_unset"].size());
    // The counts are exact, so a change to the built-in unset list has to be matched here and in
    // the 72 expected for a configured engine, which is these 71 plus its own entry.
    EXPECT_EQ(row["env_unset_count"], row["name"] == "shell" ? 0u : 71u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "gemini", "grok", "opencode", "shell"}));
  EXPECT_EQ(available, (std::vector<std::string>{"claude", "shell"}));
  // The 37 characters end at the bracket that opens the command array, which pins the two-space
  // indent and the key order without depending on the command itself.
  EXPECT_EQ(json::to_pretty(rows[0]).substr(0, 37), "{\n  \"available\": true,\n  \"command\": [");
}

TEST_F(Listings, EngineRowsHideEnvValuesAndSkipWords) {
  config(R"(
[engines.mine]
command = ["./relative-tool", "--x"]
env = { MY_PRIVATE_VAR = "hunter2" }
env_unset = ["EXTRA"]
skip_permissions_argv = ["--yolo-secret-flag"]
)");
  nlohmann::json rows = engines_json(paths_).value();
  std::string text = json::to_pretty(rows);
  // Neither the value nor the name of a configured variable may appear anywhere in the output, so
  // the whole text is searched and not just one row.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("MY_PRIVATE_VAR"), std::string::npos);
  EXPECT_EQ(text.find("--yolo-secret-flag"), std::string::npos);
  // Points into rows, which must therefore stay unchanged while it is used; null means that no row
  // had the name.
  const nlohmann::json* mine = nullptr;
  for (const auto& row : rows) {
    if (row["name"] == "mine") mine = &row;
  }
  ASSERT_TRUE(mine);
  // The five keys are name, available, command, env_unset and env_unset_count. A key added to the
  // row fails here, which forces a decision on whether it may be shown.
  EXPECT_EQ(mine->size(), 5u);
  EXPECT_EQ((*mine)["available"], false);  // tested directly, not through PATH
  EXPECT_EQ((*mine)["env_unset_count"], 72u);
  EXPECT_EQ((*mine)["env_unset"].back(), "EXTRA");
}

TEST_F(Listings, ProfilesKeepOnlyPublicVariables) {
  // With no profile set up the listing is an empty object, not null or an error. This has to run
  // before the home directory gains .zlaude.
  EXPECT_EQ(profiles_json(paths_).value(), nlohmann::json::object());

  ::mkdir((sandbox_.home() + "/.zlaude").c_str(), 0700);
  // This directory yields a profile although the config never mentions it: it is named after the
  // directory without its dot, and CLAUDE_CONFIG_DIR points back to it.
  write_file(sandbox_.home() + "/.zlaude/settings.json", "{}");
  config(R"(
[profiles.work]
engine = "codex"
env = { OPENAI_API_KEY = "sk-secret", CODEX_HOME = "/h/.work" }
cwd = "/src"
history_bytes = 1024
limits = { pids = 5, cpu_quota_us = 50000 }
)");
  nlohmann::json profiles = profiles_json(paths_).value();
  EXPECT_EQ(json::to_pretty(profiles).find("sk-secret"), std::string::npos);
  // The whole object is compared, so unset fields must be present as null, and empty args and
  // limits as [] and {}.
  EXPECT_EQ(profiles["zlaude"], nlohmann::json::parse(R"({
    "args": [], "command": null, "cwd": null, "engine": "claude",
    "env": {"CLAUDE_CONFIG_DIR": ")" + sandbox_.home() +
                                                      R"(/.zlaude"},
    "executable": null, "history_bytes": null, "limits": {}})"));
  // The key variable is dropped together with its name, not listed with a masked value.
  EXPECT_EQ(profiles["work"]["env"], nlohmann::json::parse(R"({"CODEX_HOME": "/h/.work"})"));
  EXPECT_EQ(profiles["work"]["limits"], nlohmann::json::parse(R"({"cpu_quota_us": 50000, "pids": 5})"));

  // What the text form of `vo profiles` reads back is the profile as listed.
  ProfileConfig back = profile_from_json(json::from_generic(profiles["work"])).value();
  EXPECT_EQ(back.engine, "codex");
  // The withheld variable does not come back, so the round trip below is compared with the listed
  // JSON and not with the configuration.
  EXPECT_EQ(back.env, (EnvMap{{"CODEX_HOME", "/h/.work"}}));
  EXPECT_EQ(back.cwd, "/src");
  EXPECT_EQ(back.history_bytes, 1024u);
  EXPECT_EQ(back.limits, (Limits{std::nullopt, 5, 50000, std::nullopt}));
  EXPECT_EQ(profile_to_json(back).value(), profiles["work"]);
}

TEST_F(Listings, ListingsFailWithTheConfigurationError) {
  config("bogus = 1\n");
  // Only the outermost message is compared, which leaves the parser's own wording free to change.
  EXPECT_EQ(engines_json(paths_).error().chain().front(), "parse " + paths_.config_file);
  EXPECT_EQ(profiles_json(paths_).error().chain().front(), "parse " + paths_.config_file);
}

TEST(ProfileJson, ReadingRefusesUnknownKeysAndTakesNullAsAbsent) {
  Result<ProfileConfig> p = profile_from_json(json::parse(R"({"engine": null, "Engine": "x"})").value());
  ASSERT_FALSE(p);
  // Field names are case-sensitive. The 28 characters stop inside "expected", so new fields can
  // join the list that follows without breaking this.
  EXPECT_EQ(p.error().to_string().substr(0, 28), "unknown field `Engine`, expe");
  p = profile_from_json(json::parse(R"({"engine": null, "cwd": "/x"})").value());
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_FALSE(p->engine);
  EXPECT_EQ(p->cwd, "/x");
  ProfileConfig bad;
  // The byte 0xff never occurs in UTF-8, so this path has no JSON string form and the conversion
  // must fail instead of altering it.
  bad.cwd = std::string("/\xff");
  EXPECT_EQ(profile_to_json(bad).error().to_string(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace vorsa

namespace vorsa {
namespace {

class Snapshot : public testing::Test {
 protected:
  // Discovery runs in the body, when sandbox_ has already been constructed.
  Snapshot() { paths_ = Paths::discover().value(); }

  // Stores a record where the snapshot looks for it. Both timestamps get the same value, so the
  // expected order holds whichever one is sorted by, and the environment pairs a public variable
  // with a secret one.
  SessionRecord add(const char* id, uint64_t created, Phase phase, std::optional<uint32_t> worker_pid) {
    SessionRecord r;
    r.id = *Uuid::parse(id);
    r.workspace = sandbox_.path("ws");
    r.tag = std::string("t") + id[0];
    r.engine = "codex";
    r.command = {"codex"};
    r.cwd = r.workspace;
    r.env = {{"CODEX_HOME", "/h/.codex"}, {"OPENAI_API_KEY", "sk-recorded-secret"}};
    r.created_at_ms = created;
    r.updated_at_ms = created;
    r.phase = phase;
    r.worker_pid = worker_pid;
    r.socket_path = paths_.socket(r.id);
    r.history_path = paths_.state_session(r.id) + "/history.bin";
    EXPECT_TRUE(atomic_write_json(paths_.record(r.id), to_json_value(r).value()));
    return r;
  }

  test::Sandbox sandbox_;
  Paths paths_;
};

// Waiting reaps the child; until then it would remain as a zombie that still holds its pid.
uint32_t gone_pid() {
  test::Child child = test::Child::fork([] { return 0; });
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  EXPECT_TRUE(child.wait());
  return pid;
}

TEST_F(Snapshot, ListsEveryRecordNewestFirstWithLiveness) {
  EXPECT_EQ(snapshot_json(paths_, false).value(), nlohmann::json::array());
  const uint32_t self = static_cast<uint32_t>(::getpid());
  add("11111111-1111-4111-8111-111111111111", 100, Phase::exited, std::nullopt);
  add("22222222-2222-4222-8222-222222222222", 200, Phase::running, gone_pid());
  add("33333333-3333-4333-8333-333333333333", 300, Phase::starting, self);
  // Finished, yet its pid is alive: worker_alive follows the process and not the phase.
  add("44444444-4444-4444-8444-444444444444", 400, Phase::exited, self);

  nlohmann::json all = snapshot_json(paths_, false).value();
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& e : all) seen.emplace_back(e["id"].get<std::string>().substr(0, 1), e["worker_alive"].get<bool>());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"4", true}, {"3", true}, {"2", false}, {"1", false}}));
  EXPECT_EQ(all[0]["env"], nlohmann::json::parse(R"({"CODEX_HOME": "/h/.codex"})"));
  EXPECT_EQ(json::to_pretty(all).find("sk-recorded-secret"), std::string::npos);
  EXPECT_FALSE(all[3].contains("worker_pid"));  // absent optional keys stay out

  // Live: a running record whose worker is gone and finished records are dropped.
  nlohmann::json live = snapshot_json(paths_, true).value();
  // Only the record created at 300 passes, because phase and worker must both be live: 400 has a
  // living pid but has exited, and 200 is running but its process is gone.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["phase"], "starting");
  EXPECT_EQ(live[0]["worker_alive"], true);
}

TEST_F(Snapshot, ListingErrorsPassThrough) {
  // A plain file among the session entries fails the whole listing instead of being skipped.
  write_file(paths_.state_dir + "/sessions/stray", "");
  EXPECT_FALSE(snapshot_json(paths_, false));
}

}  // namespace
}  // namespace vorsa
