#include "lib/session/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// Runs the test body from `dir` and returns to the previous directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

mode_t mode_of(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Paths, DiscoverUsesOverridesAndCreatesTheFourDirectories) {
  test::Sandbox sb;
  auto p = Paths::discover();
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->runtime_dir, sb.runtime_dir());
  EXPECT_EQ(p->state_dir, sb.state_dir());
  EXPECT_EQ(p->config_file, sb.config_file());
  for (const auto& d :
       {sb.runtime_dir(), sb.runtime_dir() + "/sessions", sb.state_dir(), sb.state_dir() + "/sessions"}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  EXPECT_EQ(mode_of(sb.config_file()), 0u);  // never created

  Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const std::string rs = sb.runtime_dir() + "/sessions/67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string ss = sb.state_dir() + "/sessions/67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_EQ(p->runtime_session(id), rs);
  EXPECT_EQ(p->socket(id), rs + "/control.sock");
  EXPECT_EQ(p->worker_lock(id), rs + "/worker.lock");
  EXPECT_EQ(p->state_session(id), ss);
  EXPECT_EQ(p->record(id), ss + "/session.json");
  EXPECT_EQ(p->screen_txt(id), ss + "/screen.txt");
  EXPECT_EQ(p->registry_lock(), sb.state_dir() + "/registry.lock");
  EXPECT_EQ(p->retired_sessions_dir(), sb.state_dir() + "/retired-sessions");
}

// Each source of a root, by value: a VORSA_* override that is relative is
// joined to the current directory and an empty one counts as unset (it would
// make the current directory private); an XDG_* value must be absolute, the
// empty one too; an empty HOME is unset and a relative one refused. A
// refusal leaves the current directory as it was (neither made private nor
// given a "sessions" directory).
TEST(Paths, EachSourceOfARootByItsValue) {
  struct Case {
    std::string variable;
    std::string value;
    std::vector<std::string> unset;  // the variables that would win over it
    // Paths relative to the sandbox, which is the current directory.
    std::string runtime_dir, state_dir, config_file;
    std::string refusal;
  };
  const Case cases[] = {
      {"VORSA_RUNTIME_DIR", "rt", {}, "rt", "state", "config.toml", ""},
      {"VORSA_STATE_DIR", "s", {}, "runtime", "s", "config.toml", ""},
      {"VORSA_CONFIG", "c.toml", {}, "runtime", "state", "c.toml", ""},
      {"VORSA_RUNTIME_DIR", "", {}, "xrun/vorsa", "state", "config.toml", ""},
      {"VORSA_STATE_DIR", "", {}, "runtime", "home/.local/state/vorsa", "config.toml", ""},
      {"VORSA_CONFIG", "", {}, "runtime", "state", "home/.config/vorsa/config.toml", ""},
      {"HOME", "", {"VORSA_STATE_DIR"}, "", "", "", "HOME is not set"},
      {"HOME", "home", {"VORSA_STATE_DIR"}, "", "", "", "HOME must be an absolute path, got home"},
      {"XDG_RUNTIME_DIR",
       "run",
       {"VORSA_RUNTIME_DIR"},
       "",
       "",
       "",
       "XDG_RUNTIME_DIR must be an absolute path, got run"},
      {"XDG_RUNTIME_DIR", "", {"VORSA_RUNTIME_DIR"}, "", "", "", "XDG_RUNTIME_DIR must be an absolute path, got "},
      {"XDG_STATE_HOME", "st", {"VORSA_STATE_DIR"}, "", "", "", "XDG_STATE_HOME must be an absolute path, got st"},
      {"XDG_STATE_HOME", "", {"VORSA_STATE_DIR"}, "", "", "", "XDG_STATE_HOME must be an absolute path, got "},
      {"XDG_CONFIG_HOME", "conf", {"VORSA_CONFIG"}, "", "", "", "XDG_CONFIG_HOME must be an absolute path, got conf"},
      {"XDG_CONFIG_HOME", "", {"VORSA_CONFIG"}, "", "", "", "XDG_CONFIG_HOME must be an absolute path, got "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    test::Sandbox sb;
    ScopedCwd here(sb.root());
    ASSERT_EQ(::chmod(sb.root().c_str(), 0755), 0);
    // The roots the sandbox sets, spelt relative to show which source won.
    sb.set_env("VORSA_RUNTIME_DIR", "runtime");
    sb.set_env("VORSA_STATE_DIR", "state");
    sb.set_env("VORSA_CONFIG", "config.toml");
    sb.set_env("XDG_RUNTIME_DIR", sb.path("xrun"));
    for (const std::string& v : c.unset) sb.set_env(v, std::nullopt);
    sb.set_env(c.variable, c.value);
    auto p = Paths::discover();
    if (!c.refusal.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().to_string(), c.refusal);
      EXPECT_EQ(mode_of(sb.root()), 0755u);
      EXPECT_EQ(mode_of(sb.path("sessions")), 0u);
      EXPECT_EQ(mode_of(sb.runtime_dir() + "/sessions"), 0u);
      continue;
    }
    ASSERT_TRUE(p) << p.error().to_string();
    // Absolute roots, whatever the spelling: the worker is handed these.
    EXPECT_EQ(p->runtime_dir, sb.path(c.runtime_dir));
    EXPECT_EQ(p->state_dir, sb.path(c.state_dir));
    EXPECT_EQ(p->config_file, sb.path(c.config_file));
    EXPECT_EQ(mode_of(p->state_dir + "/sessions"), 0700u);
    EXPECT_EQ(mode_of(sb.root()), 0755u);
  }
}

// HOME reaches no further than the roots: whoever looks below it takes an
// empty or relative one for none.
TEST(Paths, HomeDirIsAbsoluteOrNone) {
  test::Sandbox sb;
  EXPECT_EQ(home_dir(), sb.home());
  for (const char* value : {"", "home", "./home"}) {
    sb.set_env("HOME", value);
    EXPECT_EQ(home_dir(), std::nullopt) << value;
  }
  sb.set_env("HOME", std::nullopt);
  EXPECT_EQ(home_dir(), std::nullopt);
}

TEST(Paths, XdgAndHomeFallbacks) {
  test::Sandbox sb;
  sb.set_env("VORSA_RUNTIME_DIR", std::nullopt);
  sb.set_env("VORSA_STATE_DIR", std::nullopt);
  sb.set_env("VORSA_CONFIG", std::nullopt);
  sb.set_env("XDG_RUNTIME_DIR", sb.path("xrun"));
  // HOME is used for state and configuration when no XDG variable names them.
  auto p = Paths::discover();
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->runtime_dir, sb.path("xrun/vorsa"));
  EXPECT_EQ(p->state_dir, sb.home() + "/.local/state/vorsa");
  EXPECT_EQ(p->config_file, sb.home() + "/.config/vorsa/config.toml");

  // With both XDG homes set, a missing HOME is no error.
  sb.set_env("XDG_STATE_HOME", sb.path("xstate"));
  sb.set_env("XDG_CONFIG_HOME", sb.path("xconf"));
  sb.set_env("HOME", std::nullopt);
  p = Paths::discover();
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->state_dir, sb.path("xstate/vorsa"));
  EXPECT_EQ(p->config_file, sb.path("xconf/vorsa/config.toml"));
}

TEST(Paths, DiscoveryFailuresCreateNothing) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string message;
  };
  const Case cases[] = {
      {{{"VORSA_RUNTIME_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", "run"}},
       "XDG_RUNTIME_DIR must be an absolute path, got run"},
      {{{"VORSA_STATE_DIR", std::nullopt}, {"HOME", ""}}, "HOME is not set"},
      {{{"VORSA_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}}, "HOME is not set"},
      {{{"VORSA_CONFIG", std::nullopt}, {"HOME", std::nullopt}}, "HOME is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test::Sandbox sb;
    for (const auto& [k, v] : c.env) sb.set_env(k, v);
    auto p = Paths::discover();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), c.message);
    EXPECT_EQ(mode_of(sb.runtime_dir() + "/sessions"), 0u);
  }
}

TEST(Paths, CanonicalWorkspace) {
  test::Sandbox sb;
  ASSERT_EQ(::mkdir(sb.path("ws").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(sb.path("ws").c_str(), sb.path("alias").c_str()), 0);
  EXPECT_EQ(*canonical_workspace(sb.path("alias/")), sb.path("ws"));
  EXPECT_EQ(*canonical_workspace(sb.path("ws/../ws/.")), sb.path("ws"));
  EXPECT_EQ(*canonical_workspace(sb.path("alias/new")), sb.path("ws/new"));  // only the last may be missing
  EXPECT_EQ(*canonical_workspace("/"), "/");
  {
    ScopedCwd cwd(sb.path("ws"));
    EXPECT_EQ(*canonical_workspace("."), sb.path("ws"));
    EXPECT_EQ(*canonical_workspace("later"), sb.path("ws/later"));
  }
  auto missing = canonical_workspace(sb.path("a/b"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_os(ENOENT));
  EXPECT_FALSE(missing.error().has_context());
  auto up = canonical_workspace("/nonexistent/..");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().to_string(), "invalid workspace");
}

TEST(Paths, ValidatesTags) {
  const char* kLength = "tag must contain 1..64 bytes";
  const char* kChars = "tag may contain only ASCII letters, digits, '.', '_' and '-'";
  const std::pair<std::string, const char*> cases[] = {
      {"default", nullptr},
      {"build.2_rc-3", nullptr},
      {std::string(64, 'a'), nullptr},
      {"", kLength},
      {std::string(65, 'a'), kLength},
      {std::string(65, ' '), kLength},  // length is tested first
      {"a b", kChars},
      {"a/b", kChars},
      {"caf\xc3\xa9", kChars},
  };
  for (const auto& [tag, message] : cases) {
    auto r = validate_tag(tag);
    if (!message) {
      EXPECT_TRUE(r) << tag;
    } else {
      ASSERT_FALSE(r) << tag;
      EXPECT_EQ(r.error().to_string(), message) << tag;
    }
  }
}

TEST(Paths, ValidatesLimits) {
  const std::string L = "resolved launch limits";
  struct Case {
    Limits limits;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {{}, ""},
      {{.pids = 0}, L + " pids must be greater than zero"},
      {{.memory_bytes = 0, .pids = 0}, L + " memory_bytes must be greater than zero"},
      {{.cpu_quota_us = 0}, L + " cpu_quota_us must be greater than zero"},
      {{.cpu_quota_us = 5, .cpu_period_us = 0}, L + " cpu_period_us must be greater than zero"},
      {{.cpu_period_us = 100000}, L + " cpu_period_us requires cpu_quota_us"},
      {{.cpu_quota_us = 50000}, ""},
      {{.cpu_quota_us = UINT64_MAX, .cpu_period_us = 1}, L + " cpu_quota_us/cpu_period_us ratio is too large"},
      {{.cpu_quota_us = UINT64_MAX, .cpu_period_us = 100}, ""},
      {{.memory_bytes = 1 << 20, .pids = 64, .cpu_quota_us = 7000, .cpu_period_us = 100000}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_limits(c.limits, L);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().to_string(), c.message);
    }
  }
}

TEST(Paths, WorkerExecutable) {
  test::Sandbox sb;
  sb.set_env("VORSA_WORKER", "");
  EXPECT_EQ(*worker_executable(), "");
  sb.set_env("VORSA_WORKER", "rel/vorsa");
  EXPECT_EQ(*worker_executable(), "rel/vorsa");
  sb.set_env("VORSA_WORKER", std::nullopt);
  // The test program lives in build/tests, where no "vorsa" file is.
  EXPECT_EQ(*worker_executable(), "vorsa");
}

}  // namespace
}  // namespace vorsa
