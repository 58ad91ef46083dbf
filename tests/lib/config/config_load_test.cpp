/*
 * Checks what loading a configuration yields as the file, HOME and SHELL vary, inside a sandbox. A
 * test first sets variables, makes directories in HOME or writes TOML text, and only then loads,
 * because loading reads that state when called. The result combines built-in engines and
 * shortcuts, profiles found in HOME, and the file's entries, which replace those of the same name.
 * Refusals are compared by message, many through a table that feeds one parameterized test. Loads
 * that might hang or read without end run in a forked child with a time limit.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "lib/config/config.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using test::write_file;
using namespace std::chrono_literals;

// A fatal assertion leaves only the function it stands in, so a failed mkdir marks the test as
// failed while the caller goes on.
void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

class ConfigLoad : public testing::Test {
 protected:
  ConfigLoad() {
    // A fixed SHELL makes the shell engine's command the same on any machine. The config directory
    // is made but no file in it, so load() without text covers the missing-file case.
    sandbox_.set_env("SHELL", "/bin/bash");
    ::mkdir(sandbox_.path("config").c_str(), 0700);
  }

  Result<Config> load() { return Config::load_file(sandbox_.config_file()); }
  Result<Config> load(std::string_view toml) {
    write_file(sandbox_.config_file(), toml);
    return load();
  }
  // A dot-directory of HOME holding `marker`.
  void home_dir(const std::string& name, const char* marker) {
    make_dir(sandbox_.home() + "/" + name);
    if (marker) write_file(sandbox_.home() + "/" + name + "/" + marker, "{}");
  }

  test::Sandbox sandbox_;
};

// Names keep the map's iteration order, so the tests check that too: the expected lists are in
// byte order, which puts "Claude" before "both-laude-odex".
std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

TEST_F(ConfigLoad, NoFileNoHomeGivesTheBuiltins) {
  sandbox_.set_env("HOME", std::nullopt);
  Result<Config> c = load();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(keys(c->engines), (std::vector<std::string>{"claude", "codex", "gemini", "grok", "opencode", "shell"}));
  EXPECT_EQ(keys(c->shortcuts), (std::vector<std::string>{"cl", "co", "g"}));
  EXPECT_EQ(c->shortcuts.at("co"), (ShortcutConfig{"codex", std::nullopt}));
  EXPECT_TRUE(c->profiles.empty());
  EXPECT_EQ(c->default_engine, "shell");
  EXPECT_FALSE(c->default_profile);
  EXPECT_EQ(c->engines.at("shell").command, (std::vector<std::string>{"/bin/bash", "-l"}));
  EXPECT_EQ(c->engines.at("codex").command,
            (std::vector<std::string>{"codex", "-c", "check_for_update_on_startup=false"}));
  EXPECT_EQ(c->engines.at("codex").skip_permissions_argv,
            std::vector<std::string>{"--dangerously-bypass-approvals-and-sandbox"});
  EXPECT_EQ(c->engines.at("claude").skip_permissions_argv, std::vector<std::string>{"--dangerously-skip-permissions"});
  EXPECT_EQ(c->engines.at("grok").skip_permissions_argv, std::vector<std::string>{"--always-approve"});
  EXPECT_TRUE(c->engines.at("gemini").skip_permissions_argv.empty());
}

TEST_F(ConfigLoad, ShellEngineFollowsShell) {
  // An unset SHELL and one that is not UTF-8 (the byte 0xff cannot occur there) both fall back to
  // /bin/sh. An empty SHELL is taken as given, so validation refuses the empty first word of the
  // command.
  sandbox_.set_env("SHELL", std::nullopt);
  EXPECT_EQ(load()->engines.at("shell").command, (std::vector<std::string>{"/bin/sh", "-l"}));
  sandbox_.set_env("SHELL", std::string("/bin/\xff"));
  EXPECT_EQ(load()->engines.at("shell").command, (std::vector<std::string>{"/bin/sh", "-l"}));
  sandbox_.set_env("SHELL", "");
  Result<Config> c = load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "engine \"shell\" command executable must not be empty");
  // A file engine named shell takes its place.
  EXPECT_TRUE(load("engines.shell.command = [\"/bin/dash\"]\n"));
}

TEST_F(ConfigLoad, DiscoversProfilesInHome) {
  // The Claude directories found have "laude" in the name and hold settings.json or .claude.json;
  // the Codex ones have "odex" and auth.json. Each rejected entry below fails one condition.
  home_dir(".zlaude", "settings.json");
  home_dir(".godex", "auth.json");
  home_dir(".claude", ".claude.json");  // the agents' own directories never count
  home_dir(".codex", "config.toml");
  home_dir(".Claude", ".claude.json");  // the skip is case-sensitive
  home_dir(".nolaude", nullptr);        // no marker
  home_dir(".dirlaude", nullptr);
  make_dir(sandbox_.home() + "/.dirlaude/settings.json");  // a marker must be a regular file
  write_file(sandbox_.home() + "/.filelaude", "");         // not a directory
  home_dir("plainlaude", "settings.json");                 // no leading dot
  home_dir(".both-laude-odex", "settings.json");
  write_file(sandbox_.home() + "/.both-laude-odex/auth.json", "{}");
  ASSERT_EQ(::symlink((sandbox_.home() + "/.zlaude").c_str(), (sandbox_.home() + "/.linklaude").c_str()), 0);

  Result<Config> c = load();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(keys(c->profiles), (std::vector<std::string>{"Claude", "both-laude-odex", "godex", "linklaude", "zlaude"}));
  ProfileConfig zlaude;
  zlaude.engine = "claude";
  zlaude.env["CLAUDE_CONFIG_DIR"] = sandbox_.home() + "/.zlaude";
  EXPECT_EQ(c->profiles.at("zlaude"), zlaude);
  EXPECT_EQ(c->profiles.at("godex").env, (EnvMap{{"CODEX_HOME", sandbox_.home() + "/.godex"}}));
  // Codex is searched last and replaces the claude entry of the same name.
  EXPECT_EQ(c->profiles.at("both-laude-odex").engine, "codex");
  // Profile-dependent shortcuts.
  EXPECT_EQ(c->shortcuts.at("clz"), (ShortcutConfig{"claude", "zlaude"}));
  // The shortcut is two letters for the engine plus the profile's first letter: codex and godex
  // give cog, claude and zlaude give clz. No codex profile here starts with z, so coz is absent.
  EXPECT_EQ(c->shortcuts.at("cog"), (ShortcutConfig{"codex", "godex"}));
  EXPECT_FALSE(c->shortcuts.count("coz"));
}

TEST_F(ConfigLoad, LaterDotNameWins) {
  // Both names lose their leading dots and become zlaude. In byte order '.' (0x2e) precedes 'z'
  // (0x7a), so ..zlaude comes first and .zlaude then replaces it.
  home_dir("..zlaude", "settings.json");
  home_dir(".zlaude", "settings.json");
  Result<Config> c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->profiles.at("zlaude").env.at("CLAUDE_CONFIG_DIR"), sandbox_.home() + "/.zlaude");
}

TEST_F(ConfigLoad, FileReplacesEntriesWhole) {
  home_dir(".zlaude", "settings.json");
  Result<Config> c = load(R"(
default_engine = "claude"
default_profile = "zlaude"
[engines.codex]
command = ["my-codex"]
[profiles.zlaude]
engine = "claude"
[profiles.zodex]
engine = "codex"
[shortcuts.cl]
engine = "codex"
[shortcuts.clz]
engine = "codex"
)");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->default_engine, "claude");
  EXPECT_EQ(c->default_profile, "zlaude");
  // The members are command, env, env_unset and skip words, in that order. Merging member by
  // member would have kept the built-in skip words.
  EXPECT_EQ(c->engines.at("codex"), (EngineConfig{{"my-codex"}, {}, {}, {}}));  // no skip words left
  EXPECT_TRUE(c->profiles.at("zlaude").env.empty());
  EXPECT_EQ(c->shortcuts.at("cl"), (ShortcutConfig{"codex", std::nullopt}));
  EXPECT_EQ(c->shortcuts.at("clz"), (ShortcutConfig{"codex", std::nullopt}));  // left as written
  // The profile zodex exists only in the file, so profile shortcuts must be derived after the
  // file's entries are in.
  EXPECT_EQ(c->shortcuts.at("coz"), (ShortcutConfig{"codex", "zodex"}));
}

// Bounds a forked reader's memory, so that a read without end fails the
// reader instead of the machine (not under AddressSanitizer, whose shadow
// memory a bound would take from it).
void bound_memory() {
#if defined(__SANITIZE_ADDRESS__)
  return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The feature test is nested because a preprocessor without __has_feature could not parse the
  // call, even behind a defined() check in the same condition.
  return;
#endif
#endif
  // 1u << 30 is 1 GiB, used as soft and hard limit. Call this only in a forked child: the limit
  // covers the whole process, and an unprivileged process cannot raise a lowered hard limit again.
  const rlimit limit{1u << 30, 1u << 30};
  (void)::setrlimit(RLIMIT_AS, &limit);
}

TEST_F(ConfigLoad, FileErrors) {
  // All cases share one path, so each must clear away its directory, FIFO or link before the next
  // can use the path.
  Result<Config> c = load("version = 2\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "unsupported config version 2");

  c = load("Version = 1\n");
  ASSERT_FALSE(c);
  // The outermost context names the file and the root message gives the position. Only its first
  // 36 characters are compared, so the parser's further detail may change.
  EXPECT_EQ(c.error().chain().front(), cat("parse ", sandbox_.config_file()));
  EXPECT_EQ(c.error().root_message().substr(0, 36), "TOML parse error at line 1, column 1");

  c = load("default_engine = \"\xff\"\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "stream did not contain valid UTF-8");

  ASSERT_EQ(::unlink(sandbox_.config_file().c_str()), 0);
  make_dir(sandbox_.config_file());
  c = load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().os_errno(), EISDIR);
  EXPECT_FALSE(c.error().has_context());
  ASSERT_EQ(::rmdir(sandbox_.config_file().c_str()), 0);

  // A FIFO must not block loading (a forked child, so a hang fails the test).
  ASSERT_EQ(::mkfifo(sandbox_.config_file().c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here. Exit code 0
  // means loading succeeded, so the FIFO must cause no error either.
  test::Child child = test::Child::fork([&] { return load() ? 0 : 1; });
  auto status = child.wait(20s);
  ASSERT_TRUE(status) << "loading blocked on a FIFO";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ASSERT_EQ(::unlink(sandbox_.config_file().c_str()), 0);

  // A device or a huge sparse file in its place is refused before it is
  // read (a forked child, so a read without end fails the test).
  struct Unreadable {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string message;
  } unreadable[] = {
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"a sparse file of 1 TiB",
       [](const std::string& p) {
         UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_TRUE(fd.valid());
         // Growing a file with ftruncate writes no data, so the size costs almost no disk space.
         // The shift is done in off_t because an int cannot hold 1 << 40, which is the
         // 1099511627776 in the message.
         ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
       },
       "file is larger than 16777216 bytes (1099511627776 bytes)"},
  };
  for (const Unreadable& u : unreadable) {
    SCOPED_TRACE(u.name);
    u.make(sandbox_.config_file());
    test::Child reader = test::Child::fork([&] {
      bound_memory();
      auto loaded = load();
      // A failed assertion in the child would not reach the parent's test result, so the outcome
      // travels as the exit code, 1 if loading succeeded or gave another message.
      return !loaded && loaded.error().root_message() == u.message ? 0 : 1;
    });
    auto ended = reader.wait(20s);
    ASSERT_TRUE(ended) << "loading read without end";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
    ASSERT_EQ(::unlink(sandbox_.config_file().c_str()), 0);
  }

  // A dangling link counts as no file.
  ASSERT_EQ(::symlink("/nonexistent/x", sandbox_.config_file().c_str()), 0);
  EXPECT_TRUE(load());
}

struct Invalid {
  // Ends up in the test's name, so it must be unique in the table and hold only letters, digits or
  // underscores.
  const char* name;
  const char* toml;
  const char* message;
};

const Invalid kInvalid[] = {
    {"UnknownDefaultEngine", "default_engine = \"nope\"",
     "default_engine \"nope\" does not reference a configured engine"},
    {"UnknownDefaultProfile", "default_profile = \"nope\"",
     "default_profile \"nope\" does not reference a configured profile"},
    {"EmptyEngineName", "engines.\"\".command = [\"x\"]", "engine name must not be empty"},
    {"EmptyEngineCommand", "engines.e.command = []", "engine \"e\" command must not be empty"},
    {"EmptyEngineExecutable", "engines.e.command = [\"\"]", "engine \"e\" command executable must not be empty"},
    {"EmptyProfileName", "profiles.\"\" = {}", "profile name must not be empty"},
    {"ProfileUnknownEngine", "profiles.p.engine = \"nope\"",
     "profile \"p\" engine \"nope\" does not reference a configured engine"},
    {"ProfileEmptyExecutableBeforeCommand", "profiles.p = { executable = \"\", command = [] }",
     "profile \"p\" executable must not be empty"},
    {"ProfileEmptyCommand", "profiles.p.command = []", "profile \"p\" command must not be empty"},
    {"ProfileEmptyCommandExecutable", "profiles.p.command = [\"\"]",
     "profile \"p\" command executable must not be empty"},
    {"ProfileCommandAndExecutable", "profiles.p = { command = [\"a\"], executable = \"b\" }",
     "profile \"p\" cannot set both command and executable"},
    {"ProfileCommandAndArgs", "profiles.p = { command = [\"a\"], args = [\"b\"] }",
     "profile \"p\" cannot set both command and args"},
    {"ProfileHistoryAboveMaximum", "profiles.p.history_bytes = 16777217",
     "profile \"p\" history_bytes: history_bytes 16777217 exceeds the maximum of 16777216 bytes (16 MiB)"},
    {"ProfileZeroPids", "profiles.p.limits.pids = 0", "profile \"p\" limits pids must be greater than zero"},
    {"ProfilePeriodWithoutQuota", "profiles.p.limits.cpu_period_us = 1000",
     "profile \"p\" limits cpu_period_us requires cpu_quota_us"},
    {"EmptyShortcutName", "shortcuts.\"\".engine = \"claude\"", "shortcut name must not be empty"},
    {"ShortcutUnknownEngine", "shortcuts.s.engine = \"nope\"",
     "shortcut \"s\" engine \"nope\" does not reference a configured engine"},
    {"ShortcutUnknownProfile", "shortcuts.s = [\"claude\", \"nope\"]",
     "shortcut \"s\" profile \"nope\" does not reference a configured profile"},
    {"ShortcutEngineDisagreesWithProfile",
     "profiles.p.engine = \"codex\"\nshortcuts.s = { engine = \"claude\", profile = \"p\" }",
     "shortcut \"s\" selects engine \"claude\", but profile \"p\" selects engine \"codex\""},
    {"NameEscapedInMessages", "engines.\"a\\\"b\\\\c\\td\u0301\".command = []",
     "engine \"a\\\"b\\\\c\\td\\u{301}\" command must not be empty"},
    {"EnginesBeforeProfiles", "profiles.p.engine = \"nope\"\nengines.e.command = []",
     "engine \"e\" command must not be empty"},
    {"EmptyEnvName", "engines.e = { command = [\"x\"], env = { \"\" = \"1\" } }",
     "engine \"e\" env name must not be empty"},
    {"EnvNameWithEquals", "profiles.p.env = { \"A=B\" = \"1\" }",
     "profile \"p\" env name \"A=B\" must not contain '=' or NUL"},
    {"EnvNameWithNul", "profiles.p.env = { \"A\\u0000\" = \"1\" }",
     "profile \"p\" env name \"A\\0\" must not contain '=' or NUL"},
    {"EnvValueWithNul", "engines.e = { command = [\"x\"], env = { A = \"1\\u0000\" } }",
     "engine \"e\" env \"A\" value must not contain NUL"},
};

class InvalidConfig : public ConfigLoad, public testing::WithParamInterface<Invalid> {};

TEST_P(InvalidConfig, IsRefusedWithItsMessage) {
  Result<Config> c = load(GetParam().toml);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Config, InvalidConfig, testing::ValuesIn(kInvalid),
                         [](const auto& instance) { return std::string(instance.param.name); });

// This is the last accepted value; the table's ProfileHistoryAboveMaximum row holds the first
// refused one, 16777217.
TEST_F(ConfigLoad, HistoryBytesAtTheMaximumPasses) { EXPECT_TRUE(load("profiles.p.history_bytes = 16777216\n")); }

TEST(EnvUnset, ShellGetsOnlyItsOwnNames) {
  EngineConfig shell;
  // Names are trimmed, Unicode spaces such as U+00A0 and U+3000 included, then empty ones and
  // repeats are dropped in order of first appearance. " FOO " and "FOO" therefore leave one FOO,
  // followed by BAR.
  shell.env_unset = {" FOO ", "FOO", "", "\u00a0BAR\u3000"};
  EXPECT_EQ(shell.resolved_env_unset("shell"), (std::vector<std::string>{"FOO", "BAR"}));

  EngineConfig codex;
  // For an engine other than shell, the 71 credential variables come first and the engine's own
  // names follow. OPENAI_API_KEY is already among them, so only BAR is added: 72 names, with BAR
  // at index 71.
  codex.env_unset = {"OPENAI_API_KEY", "BAR"};
  std::vector<std::string> names = codex.resolved_env_unset("codex");
  ASSERT_EQ(names.size(), 72u);
  EXPECT_EQ(names.front(), "AWS_ACCESS_KEY_ID");
  EXPECT_EQ(names[70], "GEMINI_API_KEY");
  EXPECT_EQ(names.back(), "BAR");
  EXPECT_EQ(kProviderCredentialVariables.size(), 71u);
}

}  // namespace
}  // namespace vorsa
