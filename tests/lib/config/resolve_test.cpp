/*
 * Checks how a configuration and a launch request become one resolved launch: command line,
 * directory, environment, variables to remove, limits and history size. Each test builds a Config
 * from TOML text, adds engines where it needs them, then calls resolve() and compares the outcome.
 * The request outranks the profile, and the profile the engine, but not in one way: environments
 * and limits merge item by item, while an explicit command replaces the command line whole. Skip
 * words and removals are returned beside argv and env.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/config/config.hpp"

namespace vorsa {
namespace {

using Words = std::vector<std::string>;

// The built-in engines as loading makes them (SHELL=/bin/bash), plus a
// configuration written for the test.
Config config(std::string_view toml = "") {
  // Parsing alone adds no built-ins, so they are put in by hand. They are assigned after parsing
  // and replace any engine of the same name in the text; the default engine is filled in only if
  // the text sets none.
  Config c = Config::parse(toml).value();
  c.engines["shell"] = EngineConfig{{"/bin/bash", "-l"}, {}, {}, {}};
  c.engines["claude"] = EngineConfig{{"claude"}, {}, {}, {"--dangerously-skip-permissions"}};
  c.engines["codex"] = EngineConfig{
      {"codex", "-c", "check_for_update_on_startup=false"}, {}, {}, {"--dangerously-bypass-approvals-and-sandbox"}};
  if (!c.default_engine) c.default_engine = "shell";
  return c;
}

LaunchRequest request() {
  LaunchRequest r;
  r.workspace = "/work/space";
  return r;
}

TEST(Resolve, NothingAskedRunsTheShellInTheWorkspace) {
  Result<ResolvedLaunch> r = config().resolve(request());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->engine, "shell");
  EXPECT_FALSE(r->profile);
  EXPECT_EQ(r->argv, (Words{"/bin/bash", "-l"}));
  EXPECT_EQ(r->cwd, "/work/space");
  // The default is 4 MiB, 4 * 1048576, when neither request nor profile gives a size.
  EXPECT_EQ(r->history_bytes, 4194304u);
  EXPECT_TRUE(r->env.empty());
  EXPECT_TRUE(r->env_unset.empty());
  EXPECT_TRUE(r->skip_permissions_argv.empty());
  EXPECT_EQ(r->limits, Limits{});
}

TEST(Resolve, DefaultProfileChoosesTheEngine) {
  Config c = config("default_profile = \"p\"\nprofiles.p.engine = \"codex\"\n");
  Result<ResolvedLaunch> r = c.resolve(request());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->engine, "codex");
  EXPECT_EQ(r->profile, "p");
  EXPECT_EQ(r->argv, (Words{"codex", "-c", "check_for_update_on_startup=false"}));
  EXPECT_EQ(r->skip_permissions_argv, Words{"--dangerously-bypass-approvals-and-sandbox"});
  EXPECT_EQ(r->env_unset.size(), 71u);  // never appended to argv by the resolution
}

TEST(Resolve, RequestedEngineBeatsTheProfilesButTheProfileStillApplies) {
  Config c = config(R"(
[profiles.p]
engine = "codex"
executable = "claude-beta"
args = ["--fast"]
env = { A = "profile" }
cwd = "~/elsewhere"
history_bytes = 1000
limits = { pids = 10 }
)");
  LaunchRequest req = request();
  req.engine = "claude";
  req.profile = "p";
  Result<ResolvedLaunch> r = c.resolve(req);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->engine, "claude");
  // The executable replaces the first word of the engine's command and args are appended: claude
  // becomes claude-beta, then --fast follows. The skip words stay out of argv and belong to
  // claude, the engine requested, not to the profile's codex.
  EXPECT_EQ(r->argv, (Words{"claude-beta", "--fast"}));
  EXPECT_EQ(r->env, (EnvMap{{"A", "profile"}}));
  EXPECT_EQ(r->cwd, "~/elsewhere");
  EXPECT_EQ(r->history_bytes, 1000u);
  EXPECT_EQ(r->limits.pids, 10u);
  EXPECT_EQ(r->skip_permissions_argv, Words{"--dangerously-skip-permissions"});
}

TEST(Resolve, CommandPrecedence) {
  Config c = config(R"(
[profiles.exe]
engine = "claude"
executable = "/opt/claude"
args = ["--x"]
env = { P = "1" }
limits = { pids = 5 }
[profiles.cmd]
engine = "claude"
command = ["wrapper", "claude"]
)");
  struct Case {
    const char* profile;
    // An empty list means the request gives no command, so the profile's command or executable
    // decides.
    Words command;
    Words argv;
  } cases[] = {
      {"exe", {}, {"/opt/claude", "--x"}},
      {"exe", {"htop", "-d"}, {"htop", "-d"}},  // an explicit command ignores executable and args
      {"cmd", {}, {"wrapper", "claude"}},
  };
  for (const Case& k : cases) {
    LaunchRequest req = request();
    req.profile = k.profile;
    req.command = k.command;
    Result<ResolvedLaunch> r = c.resolve(req);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->argv, k.argv) << k.profile;
  }
  // With an explicit command the profile's environment and limits, and the
  // engine's removals and skip words, still apply.
  LaunchRequest req = request();
  req.profile = "exe";
  req.command = {"htop"};
  ResolvedLaunch r = c.resolve(req).value();
  EXPECT_EQ(r.env, (EnvMap{{"P", "1"}}));
  EXPECT_EQ(r.limits.pids, 5u);
  EXPECT_EQ(r.env_unset.size(), 71u);
  EXPECT_EQ(r.skip_permissions_argv, Words{"--dangerously-skip-permissions"});
}

TEST(Resolve, ExecutableBecomesTheOnlyWordOfAnEmptyEngineCommand) {
  // Parsing accepts a profile whose engine is not known yet, so the engine can be added on the
  // next line, before resolve() looks it up.
  Config c = config("profiles.p = { engine = \"e\", executable = \"x\", args = [\"a\"] }");
  c.engines["e"] = EngineConfig{};  // only reachable without load's validation
  LaunchRequest req = request();
  req.profile = "p";
  EXPECT_EQ(c.resolve(req)->argv, (Words{"x", "a"}));
  req.profile = std::nullopt;
  req.engine = "e";
  Result<ResolvedLaunch> r = c.resolve(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "engine e has no command");
}

TEST(Resolve, EnvironmentRequestOverProfileOverEngine) {
  Config c = config("profiles.p = { engine = \"e\", env = { A = \"2\", B = \"p\" } }");
  c.engines["e"] = EngineConfig{{"e"}, {{"A", "3"}, {"C", "e"}, {"SECRET", "x"}}, {"SECRET"}, {}};
  LaunchRequest req = request();
  req.profile = "p";
  req.env = {{"A", "1"}};
  ResolvedLaunch r = c.resolve(req).value();
  // A is set at all three levels as 1, 2 and 3, and the request's 1 wins. B and C are each set at
  // one level and come through unchanged.
  EXPECT_EQ(r.env, (EnvMap{{"A", "1"}, {"B", "p"}, {"C", "e"}, {"SECRET", "x"}}));
  // Set and removed at once: the resolution leaves both as they are.
  EXPECT_EQ(r.env_unset.back(), "SECRET");
}

// A variable the launch would remove is never dropped silently: asked for
// explicitly, it is refused with the reason; set by the configuration, it
// is left to `vo doctor` to warn about.
TEST(Resolve, AnExplicitVariableThatTheLaunchRemovesIsRefusedWithTheReason) {
  Config cfg = config("profiles.p = { engine = \"claude\", env = { ANTHROPIC_API_KEY = \"p\" } }");
  cfg.engines["e"] = EngineConfig{{"e"}, {}, {"SECRET"}, {}};
  struct Case {
    const char* engine;
    const char* name;
    std::string refusal;  // empty: resolved, the variable set
  };
  // The rows separate the two reasons for a refusal. Engine e shows that an engine needs no known
  // name to lose the credential variables, and SECRET that its own env_unset is named as the cause
  // instead. The last two rows must resolve: shell keeps credentials, and OPENAI_API_KEY_FILE only
  // begins like a removed name, so names are matched whole.
  const std::vector<Case> cases = {
      {"claude", "OPENAI_API_KEY",
       "environment override OPENAI_API_KEY is refused: engine claude is an agent engine, and provider credential "
       "variables are removed from every agent engine's environment (only the shell engine keeps them)"},
      {"e", "GEMINI_API_KEY",
       "environment override GEMINI_API_KEY is refused: engine e is an agent engine, and provider credential "
       "variables are removed from every agent engine's environment (only the shell engine keeps them)"},
      {"e", "SECRET", "environment override SECRET is refused: engine e's env_unset removes it from the environment"},
      {"shell", "OPENAI_API_KEY", ""},
      {"claude", "OPENAI_API_KEY_FILE", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(cat(k.engine, " ", k.name));
    LaunchRequest req = request();
    req.engine = k.engine;
    req.env = {{k.name, "x"}};
    Result<ResolvedLaunch> r = cfg.resolve(req);
    if (k.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->env.at(k.name), "x");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), k.refusal);
    }
  }
  // The profile's own setting resolves; the launch removes it.
  LaunchRequest req = request();
  // No variable is requested here, so the refusal does not apply although claude removes this very
  // name.
  req.profile = "p";
  ResolvedLaunch r = cfg.resolve(req).value();
  EXPECT_EQ(r.env.at("ANTHROPIC_API_KEY"), "p");
  EXPECT_NE(std::find(r.env_unset.begin(), r.env_unset.end(), "ANTHROPIC_API_KEY"), r.env_unset.end());
}

TEST(Resolve, LimitsMergeMemberByMember) {
  Config c = config("profiles.p.limits = { memory_bytes = 1073741824, pids = 10 }");
  LaunchRequest req = request();
  req.profile = "p";
  req.limits.pids = 64;
  // The request sets only pids, so 64 replaces the profile's 10 while memory_bytes still comes
  // from the profile. The two CPU members are set nowhere and stay empty.
  EXPECT_EQ(c.resolve(req)->limits, (Limits{1073741824, 64, std::nullopt, std::nullopt}));

  // Zero is a value, not an absent one, so it overrides the profile's 10 and is then refused. The
  // message speaks of the resolved launch because the merged limits are what is checked.
  req.limits.pids = 0;
  Result<ResolvedLaunch> r = c.resolve(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "resolved launch limits pids must be greater than zero");
}

TEST(Resolve, WorkingDirectory) {
  Config c = config("profiles.p.cwd = \"/from/profile\"\nprofiles.q.engine = \"claude\"");
  struct Case {
    // The request's directory comes first, then the profile's, then the workspace. Profile q sets
    // no directory and so falls through to the workspace.
    std::optional<std::string> profile, cwd;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "/work/space"},
      {"q", std::nullopt, "/work/space"},
      {"p", std::nullopt, "/from/profile"},
      {"p", "rel/dir", "rel/dir"},  // neither made absolute nor checked
  };
  for (const Case& k : cases) {
    LaunchRequest req = request();
    req.profile = k.profile;
    req.cwd = k.cwd;
    EXPECT_EQ(c.resolve(req)->cwd, k.expected);
  }
}

TEST(Resolve, HistoryBytes) {
  Config c = config();
  // Both ends of the accepted range. A requested 0 is kept as 0 and does not bring back the
  // default of 4194304.
  for (uint64_t ok_value : {uint64_t{0}, uint64_t{16777216}}) {
    LaunchRequest req = request();
    req.history_bytes = ok_value;
    EXPECT_EQ(c.resolve(req)->history_bytes, ok_value);
  }
  LaunchRequest req = request();
  req.history_bytes = 16777217;
  Result<ResolvedLaunch> r = c.resolve(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "history_bytes 16777217 exceeds the maximum of 16777216 bytes (16 MiB)");
}

TEST(Resolve, UnknownNamesAreShownPlainly) {
  Config c = config();
  LaunchRequest req = request();
  // The quote in the name appears unescaped and without quotes around the name, unlike in the
  // messages for an invalid config file, where names are quoted and escaped.
  req.profile = "a\"b";
  EXPECT_EQ(c.resolve(req).error().to_string(), "unknown profile a\"b");
  req = request();
  req.engine = "nope";
  EXPECT_EQ(c.resolve(req).error().to_string(), "unknown engine nope");
  // Set directly on the parsed Config, so nothing has checked it. A request that names no profile
  // falls back to it, and resolve() must report the missing profile rather than ignore it.
  c.default_profile = "gone";
  EXPECT_EQ(c.resolve(request()).error().to_string(), "unknown profile gone");
}

}  // namespace
}  // namespace vorsa
