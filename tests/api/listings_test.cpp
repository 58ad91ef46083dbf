#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "api/listings.hpp"
#include "lib/base/json.hpp"
#include "lib/config/profile_json.hpp"
#include "lib/paths.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

void write_file(const std::string& path, std::string_view text, mode_t mode = 0600) {
  UniqueFd fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode).value();
  ASSERT_TRUE(write_all(fd.get(), text));
  ASSERT_EQ(::fchmod(fd.get(), mode), 0);
}

class Listings : public testing::Test {
 protected:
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
    EXPECT_EQ(row["env_unset_count"], row["name"] == "shell" ? 0u : 71u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "gemini", "grok", "opencode", "shell"}));
  EXPECT_EQ(available, (std::vector<std::string>{"claude", "shell"}));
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
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("MY_PRIVATE_VAR"), std::string::npos);
  EXPECT_EQ(text.find("--yolo-secret-flag"), std::string::npos);
  const nlohmann::json* mine = nullptr;
  for (const auto& row : rows) {
    if (row["name"] == "mine") mine = &row;
  }
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 5u);
  EXPECT_EQ((*mine)["available"], false);  // tested directly, not through PATH
  EXPECT_EQ((*mine)["env_unset_count"], 72u);
  EXPECT_EQ((*mine)["env_unset"].back(), "EXTRA");
}

TEST_F(Listings, ProfilesKeepOnlyPublicVariables) {
  EXPECT_EQ(profiles_json(paths_).value(), nlohmann::json::object());

  ::mkdir((sandbox_.home() + "/.zlaude").c_str(), 0700);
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
  EXPECT_EQ(profiles["zlaude"], nlohmann::json::parse(R"({
    "args": [], "command": null, "cwd": null, "engine": "claude",
    "env": {"CLAUDE_CONFIG_DIR": ")" + sandbox_.home() + R"(/.zlaude"},
    "executable": null, "history_bytes": null, "limits": {}})"));
  EXPECT_EQ(profiles["work"]["env"], nlohmann::json::parse(R"({"CODEX_HOME": "/h/.work"})"));
  EXPECT_EQ(profiles["work"]["limits"], nlohmann::json::parse(R"({"cpu_quota_us": 50000, "pids": 5})"));

  // What the text form of `vo profiles` reads back is the profile as listed.
  ProfileConfig back = profile_from_json(json::from_generic(profiles["work"])).value();
  EXPECT_EQ(back.engine, "codex");
  EXPECT_EQ(back.env, (EnvMap{{"CODEX_HOME", "/h/.work"}}));
  EXPECT_EQ(back.cwd, "/src");
  EXPECT_EQ(back.history_bytes, 1024u);
  EXPECT_EQ(back.limits, (Limits{std::nullopt, 5, 50000, std::nullopt}));
  EXPECT_EQ(profile_to_json(back).value(), profiles["work"]);
}

TEST_F(Listings, ListingsFailWithTheConfigurationError) {
  config("bogus = 1\n");
  EXPECT_EQ(engines_json(paths_).error().chain().front(), "parse " + paths_.config_file);
  EXPECT_EQ(profiles_json(paths_).error().chain().front(), "parse " + paths_.config_file);
}

TEST(ProfileJson, ReadingRefusesUnknownKeysAndTakesNullAsAbsent) {
  Result<ProfileConfig> p = profile_from_json(json::parse(R"({"engine": null, "Engine": "x"})").value());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string().substr(0, 28), "unknown field `Engine`, expe");
  p = profile_from_json(json::parse(R"({"engine": null, "cwd": "/x"})").value());
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_FALSE(p->engine);
  EXPECT_EQ(p->cwd, "/x");
  ProfileConfig bad;
  bad.cwd = std::string("/\xff");
  EXPECT_EQ(profile_to_json(bad).error().to_string(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace vorsa
