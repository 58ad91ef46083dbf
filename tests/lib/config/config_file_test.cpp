/*
 * Tests how TOML text becomes a Config and how problems in it are reported. A table of refused
 * documents runs through one parameterized test that compares the first line of the report, which
 * holds the position, and the last line, which holds the message. The remaining tests look at the
 * full layout of a report, the choice of the first problem, the accepted table and array forms,
 * and the agreement between the file form and the JSON form of a profile.
 */
#include <gtest/gtest.h>

#include "lib/base/json.hpp"
#include "lib/config/config.hpp"
#include "lib/config/profile_json.hpp"

namespace vorsa {
namespace {

// The message is the report's last line; the first line carries the position.
struct Refusal {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold just
  // letters, digits or underscores, as GoogleTest requires.
  const char* name;
  const char* toml;
  // Line and column count from 1. They mark the start of a bad value, the start of an unknown or
  // repeated key, or the table's header when a required key is missing.
  int line;
  int column;
  const char* message;
};

std::string position_line(int line, int column) {
  return cat("TOML parse error at line ", line, ", column ", column, "\n");
}

// Without a line break rfind gives npos, and npos + 1 wraps to 0, so a one-line text comes back
// whole.
std::string last_line(const std::string& s) { return s.substr(s.rfind('\n') + 1); }

const char* const kRootKeys =
    "expected one of `version`, `default_engine`, `default_profile`, `engines`, `profiles`, `shortcuts`";

const Refusal kRefusals[] = {
    {"UndefinedRootKeyIsCaseSensitive", "Version = 1", 1, 1,
     "unknown field `Version`, expected one of `version`, `default_engine`, `default_profile`, `engines`, "
     "`profiles`, `shortcuts`"},
    {"UndefinedEngineKey", "[engines.x]\ncommand = [\"x\"]\nbogus = 1", 3, 1,
     "unknown field `bogus`, expected one of `command`, `env`, `env_unset`, `skip_permissions_argv`"},
    {"UndefinedProfileKey", "[profiles.p]\nengine = \"claude\"\nEnv = {}", 3, 1,
     "unknown field `Env`, expected one of `engine`, `executable`, `command`, `args`, `env`, `cwd`, "
     "`history_bytes`, `limits`"},
    {"UndefinedLimitsKey", "profiles.p.limits = { pids = 1, cpus = 2 }", 1, 33,
     "unknown field `cpus`, expected one of `memory_bytes`, `pids`, `cpu_quota_us`, `cpu_period_us`"},
    {"UndefinedShortcutKeyListsTwoKeys", "[shortcuts.s]\nengine = \"claude\"\nprofil = \"p\"", 3, 1,
     "unknown field `profil`, expected `engine` or `profile`"},
    {"UndefinedKeyBeatsMissingCommand", "[engines.x]\nenv = {}\nbogus = 1", 3, 1,
     "unknown field `bogus`, expected one of `command`, `env`, `env_unset`, `skip_permissions_argv`"},
    {"EngineWithoutCommand", "[engines.x]\nenv = {}", 1, 1, "missing field `command`"},
    {"ShortcutWithoutEngine", "[shortcuts.s]\nprofile = \"p\"", 1, 1, "missing field `engine`"},
    {"EmptyShortcutArray", "shortcuts.clz = []", 1, 17,
     "invalid length 0, expected struct ShortcutConfig with 2 elements"},
    {"EmptyEngineArray", "engines.e = []", 1, 13, "invalid length 0, expected struct EngineConfig with 4 elements"},
    {"NegativeVersion", "version = -1", 1, 11, "invalid value: integer `-1`, expected u32"},
    {"VersionAboveU32", "version = 4294967296", 1, 11, "invalid value: integer `4294967296`, expected u32"},
    {"VersionAsString", "version = \"1\"", 1, 11, "invalid type: string \"1\", expected u32"},
    {"VersionAsFloat", "version = 1.0", 1, 11, "invalid type: floating point `1.0`, expected u32"},
    {"EngineCommandAsFlatArrayForm", "engines.shell = [\"/bin/sh\"]", 1, 18,
     "invalid type: string \"/bin/sh\", expected a sequence"},
    {"EnginesAsArray", "engines = []", 1, 11, "invalid type: sequence, expected a map"},
    {"ProfileAsString", "profiles.x = \"s\"", 1, 14, "invalid type: string \"s\", expected struct ProfileConfig"},
    {"EnvValueNumber", "[engines.x]\ncommand = [\"x\"]\nenv = { A = 1 }", 3, 13,
     "invalid type: integer `1`, expected a string"},
    {"MemoryAsSizeText", "profiles.z.limits = { memory_bytes = \"1G\" }", 1, 38,
     "invalid type: string \"1G\", expected u64"},
    {"NegativePids", "profiles.z.limits.pids = -5", 1, 26, "invalid value: integer `-5`, expected u64"},
    {"HistoryBytesAsBoolean", "profiles.z.history_bytes = true", 1, 28, "invalid type: boolean `true`, expected u64"},
    {"CwdAsArray", "profiles.z.cwd = [\"/\"]", 1, 18, "invalid type: sequence, expected path string"},
    {"DatetimeAsText", "default_engine = 1979-05-27", 1, 18, "invalid type: datetime `1979-05-27`, expected a string"},
    {"LimitsAsString", "profiles.z.limits = \"x\"", 1, 21, "invalid type: string \"x\", expected struct Limits"},
    {"QuotedStringInFound", "version = \"a\\\"b\\\\c\\n\"", 1, 11,
     "invalid type: string \"a\\\"b\\\\c\\n\", expected u32"},
    {"RepeatedRootKey", "default_engine = \"a\"\ndefault_engine = \"b\"", 2, 1,
     "duplicate key `default_engine` in document root"},
    {"RepeatedKeyInTable", "[engines.a]\ncommand = [\"x\"]\ncommand = [\"y\"]", 3, 1,
     "duplicate key `command` in table `engines.a`"},
    {"RepeatedTableHeader", "[engines.a]\ncommand = [\"x\"]\n[engines.a]", 3, 2,
     "duplicate key `a` in table `engines`"},
    {"RepeatedDottedKey", "[engines]\na.command = [\"x\"]\na.command = [\"y\"]", 3, 1,
     "duplicate key `command` in table `engines.a`"},
    {"RepeatedKeyInInlineTable", "profiles.p = { engine = \"a\", engine = \"b\" }", 1, 30,
     "duplicate key `engine` in table `profiles.p`"},
    {"RepeatedKeyInNestedInlineTable", "[profiles.p]\nlimits = { pids = 1, pids = 2 }", 2, 22,
     "duplicate key `pids` in table `profiles.p.limits`"},
    {"RepeatedEnvNameInInlineTable", "engines.e = { command = [\"x\"], env = { A = \"1\", B = \"\", A = \"2\" } }", 1,
     57, "duplicate key `A` in table `engines.e.env`"},
};

class RefusedFile : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedFile, ReportsFirstProblemWithItsPosition) {
  const Refusal& c = GetParam();
  Result<Config> r = Config::parse(c.toml);
  ASSERT_FALSE(r) << c.toml;
  const std::string report = r.error().to_string();
  // If the report had no line break, npos + 1 would make this substring empty and the comparison
  // fail, so a report without its position line can't pass.
  EXPECT_EQ(report.substr(0, report.find('\n') + 1), position_line(c.line, c.column)) << report;
  EXPECT_EQ(last_line(report), c.message) << report;
}

INSTANTIATE_TEST_SUITE_P(Config, RefusedFile, testing::ValuesIn(kRefusals),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The excerpt repeats the source line with its indent, and the carets span the key: Cwd starts at
// column 3, after two spaces, and gets three of them.
TEST(ConfigFile, ReportShowsTheLineAndMarksTheKey) {
  Result<Config> r = Config::parse("# comment\n[profiles.zlaude]\nengine = \"claude\"\n  Cwd = \"~/x\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "TOML parse error at line 4, column 3\n"
            "  |\n"
            "4 |   Cwd = \"~/x\"\n"
            "  |   ^^^\n"
            "unknown field `Cwd`, expected one of `engine`, `executable`, `command`, `args`, `env`, `cwd`, "
            "`history_bytes`, `limits`");
}

// `engines` sorts before `shortcuts` and `AAA` before `zzz`, so a reader that followed the sorted
// tables would name the other key in both documents.
TEST(ConfigFile, FirstProblemInFileOrderWins) {
  // toml++ keeps its tables sorted by key; the reader must not.
  Result<Config> r = Config::parse(
      "[shortcuts.b]\nengine = \"claude\"\nbad = 1\n"
      "[engines.a]\nalso_bad = 1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(last_line(r.error().to_string()), "unknown field `bad`, expected `engine` or `profile`");

  r = Config::parse("zzz = 1\nAAA = 2\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(last_line(r.error().to_string()), cat("unknown field `zzz`, ", kRootKeys));

  // A bad value before a missing required key of the same table.
  r = Config::parse("[engines.x]\nenv_unset = 3\n");
  ASSERT_FALSE(r);
  // The required `command` is missing too, but that is reported after problems in the keys that
  // are present.
  EXPECT_EQ(last_line(r.error().to_string()), "invalid type: integer `3`, expected a sequence");
}

TEST(ConfigFile, SyntaxErrorsKeepTheParsersWordsWithAPosition) {
  Result<Config> r = Config::parse("version = = 1\n");
  ASSERT_FALSE(r);
  // The prefix is 37 characters long and ends with the column of the second equals sign; the rest
  // is the parser's own wording and stays out of the comparison.
  EXPECT_EQ(r.error().to_string().substr(0, 37), "TOML parse error at line 1, column 11");
}

TEST(ConfigFile, EmptyOrCommentOnlyFileGivesDefaults) {
  for (const char* text : {"", "# nothing\n\n"}) {
    Result<Config> r = Config::parse(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, Config{});
  }
}

TEST(ConfigFile, ReadsEveryTableFormAndTheArrayForm) {
  Result<Config> r = Config::parse(R"(
version = 2
default_engine = ""
profiles.arr = []
engines.pos = [["/bin/sh", "-l"]]
[engines.shell]
command = ["/bin/zsh", "-l"]
env = { B = "2", A = "1" }
env_unset = [" FOO "]
skip_permissions_argv = ["--yes"]
[profiles.zlaude]
engine = "claude"
executable = "claude-beta"
args = ["--a"]
env.CLAUDE_CONFIG_DIR = "/h/.zlaude"
cwd = "~/src"
history_bytes = 9223372036854775807
limits = [1073741824, 256]
[profiles.cmd]
command = ["a", "b"]
limits = {}
[shortcuts]
clz = { engine = "claude", profile = "zlaude" }
one = ["claude"]
three = ["claude", "zlaude", "codex"]
)");
  ASSERT_TRUE(r) << r.error().to_string();
  const Config& c = *r;
  EXPECT_EQ(c.version, 2u);
  // An explicit empty string is accepted and kept, while default_profile, which the text doesn't
  // mention, has no value.
  EXPECT_EQ(c.default_engine, "");
  EXPECT_FALSE(c.default_profile);

  const EngineConfig& shell = c.engines.at("shell");
  EXPECT_EQ(shell.command, (std::vector<std::string>{"/bin/zsh", "-l"}));
  EXPECT_EQ(shell.env, (EnvMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(shell.env_unset, std::vector<std::string>{" FOO "});
  EXPECT_EQ(shell.skip_permissions_argv, std::vector<std::string>{"--yes"});
  // The one positional element is the command list; the other three members stay empty.
  EXPECT_EQ(c.engines.at("pos"), (EngineConfig{{"/bin/sh", "-l"}, {}, {}, {}}));

  const ProfileConfig& z = c.profiles.at("zlaude");
  EXPECT_EQ(z.engine, "claude");
  EXPECT_EQ(z.executable, "claude-beta");
  EXPECT_FALSE(z.command);
  EXPECT_EQ(z.args, std::vector<std::string>{"--a"});
  EXPECT_EQ(z.env, (EnvMap{{"CLAUDE_CONFIG_DIR", "/h/.zlaude"}}));
  EXPECT_EQ(z.cwd, "~/src");  // no tilde expansion
  // This is 2^63 - 1, the largest value of TOML's signed 64-bit integers.
  EXPECT_EQ(z.history_bytes, 9223372036854775807ull);
  // The two-element array fills memory_bytes and pids, in that order, and leaves both CPU members
  // unset.
  EXPECT_EQ(z.limits, (Limits{1073741824, 256, std::nullopt, std::nullopt}));
  EXPECT_EQ(c.profiles.at("cmd").command, (std::vector<std::string>{"a", "b"}));
  // A profile has no required key, so the empty array is accepted here although engines and
  // shortcuts refuse it.
  EXPECT_EQ(c.profiles.at("arr"), ProfileConfig{});

  EXPECT_EQ(c.shortcuts.at("clz"), (ShortcutConfig{"claude", "zlaude"}));
  EXPECT_EQ(c.shortcuts.at("one"), (ShortcutConfig{"claude", std::nullopt}));
  // The surplus third element, codex, is passed over without an error.
  EXPECT_EQ(c.shortcuts.at("three"), (ShortcutConfig{"claude", "zlaude"}));
}

// The file and the JSON form of a profile know the same keys: every key
// read from the file comes back from the JSON form, and both refuse
// another key with the same list.
TEST(ConfigFile, AProfileKeepsEveryKeyThroughItsJsonForm) {
  // The eight profile keys and the four limits are all set, so a key lost on the way through JSON
  // would break the equality below.
  Result<Config> r = Config::parse(R"(
[profiles.all]
engine = "claude"
executable = "claude-beta"
command = ["a", "b"]
args = ["--a"]
env = { A = "1" }
cwd = "~/src"
history_bytes = 4096
limits = { memory_bytes = 1, pids = 2, cpu_quota_us = 3, cpu_period_us = 4 }
)");
  ASSERT_TRUE(r) << r.error().to_string();
  const ProfileConfig& all = r->profiles.at("all");
  const nlohmann::json written = profile_to_json(all).value();
  EXPECT_EQ(profile_from_json(json::from_generic(written)).value(), all) << written.dump();

  Result<Config> in_file = Config::parse("[profiles.p]\nEnv = {}\n");
  Result<ProfileConfig> in_json = profile_from_json(json::from_generic(nlohmann::json::parse(R"({"Env": {}})")));
  ASSERT_FALSE(in_file);
  ASSERT_FALSE(in_json);
  // The file error wraps its message in a position report, so its last line is what can be
  // compared with the bare message from JSON.
  EXPECT_EQ(last_line(in_file.error().to_string()), in_json.error().root_message());
}

}  // namespace
}  // namespace vorsa
