#include "lib/session/session_discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using test::Child;
using test::Sandbox;

// Processes whose whole environment (and so /proc/<pid>/environ) the test
// chooses: each waits in `sleep`, started in the sandbox's root.
class SessionDiscovery : public ::testing::Test {
 protected:
  // A process with exactly `entries` as its environment.
  Child waiting(const std::vector<std::string>& entries) {
    const std::string mark = next_mark();
    std::vector<std::string> argv = {"env", "-i", "-C", sandbox_.root()};
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.insert(argv.end(), {mark, "sleep", "1000"});
    Child c = Child::spawn(argv);
    EXPECT_TRUE(test::wait_until([&] { return environ_holds(c.pid(), mark); }));
    return c;
  }

  // A shell with `outer` as its environment, which waits for its child, a
  // process with `inner` as its own: {shell, child}. The pair ends the
  // child first, and then the shell, which reaps it.
  std::pair<Child, Child> chain(const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
    const std::string inner_mark = next_mark();
    std::string script = "env -i";
    for (const std::string& e : inner) script += " '" + e + "'";
    script += " " + inner_mark + " sleep 1000; :";
    std::vector<std::string> argv = {"env", "-i", "-C", sandbox_.root()};
    argv.insert(argv.end(), outer.begin(), outer.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    Child shell = Child::spawn(argv);
    pid_t leaf = -1;
    EXPECT_TRUE(test::wait_until([&] {
      auto kids = walk_descendants(static_cast<uint32_t>(shell.pid()), DescendantWalk{});
      if (!kids) return false;
      for (uint32_t k : *kids) {
        if (environ_holds(k, inner_mark)) leaf = static_cast<pid_t>(k);
      }
      return leaf > 0;
    }));
    return {std::move(shell), Child(leaf)};
  }

  static bool environ_holds(int64_t pid, const std::string& entry) {
    auto env = read_text_file(cat("/proc/", pid, "/environ"));
    return env && env->find(std::string(1, '\0') + entry + '\0') != std::string::npos;
  }

  std::string next_mark() { return "VORSA_TEST_MARK=" + std::to_string(++marks_); }

  Sandbox sandbox_;
  int marks_ = 0;
};

TEST_F(SessionDiscovery, OwnVariableFirstThenTheNearestAncestorThatNamesOne) {
  const std::string ours = sandbox_.state_dir();
  const std::string id = "0b7e1c9e-3f53-4c4a-9d0e-6a1f3e2b5c7d";
  EXPECT_EQ(discover_session_id_from(("  " + id + "\n").c_str(), 0, ours)->to_string(), id);
  EXPECT_FALSE(discover_session_id_from("not-a-uuid", 0, ours));
  EXPECT_FALSE(discover_session_id_from("   ", 0, ours));
  EXPECT_FALSE(discover_session_id_from("\xff", 0, ours));

  // An ancestor whose environment holds the id; the variable of our own
  // process is set to something else and is skipped. An ancestor's value
  // is read by the same rule as our own (white space trimmed).
  for (const std::string& value : {id, " " + id + "\n"}) {
    Child holder = waiting({"VORSA_SESSION_ID=" + value, "VORSA_STATE_DIR=" + ours});
    auto found = discover_session_id_from("not-a-uuid", holder.pid(), ours);
    ASSERT_TRUE(found) << value;
    EXPECT_EQ(found->to_string(), id);
    EXPECT_EQ(proc_ppid(holder.pid()), static_cast<uint32_t>(::getpid()));
  }
  EXPECT_FALSE(proc_ppid(0));

  // The walk goes on past a process that names no session.
  const std::string other = "6f1d2b8a-0c4e-4b7f-9a35-2e8d1c0b4a69";
  {
    auto [shell, leaf] = chain({"VORSA_SESSION_ID=" + id, "VORSA_STATE_DIR=" + ours}, {"VORSA_SESSION_ID=x"});
    auto found = discover_session_id_from(nullptr, leaf.pid(), ours);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->to_string(), id);
  }
  // But never past one that names a session: a process with another state
  // root runs in no session of ours, whatever its ancestors name.
  {
    auto [shell, leaf] = chain({"VORSA_SESSION_ID=" + id, "VORSA_STATE_DIR=" + ours},
                               {"VORSA_SESSION_ID=" + other, "VORSA_STATE_DIR=" + sandbox_.home()});
    EXPECT_FALSE(discover_session_id_from(nullptr, leaf.pid(), ours));
  }
}

// The session an ancestor names counts only when the state root its own
// environment resolves (by the rule every program uses) is our directory.
TEST_F(SessionDiscovery, AnAncestorsSessionCountsOnlyUnderOurStateRoot) {
  const std::string ours = sandbox_.state_dir();
  const std::string id = "0b7e1c9e-3f53-4c4a-9d0e-6a1f3e2b5c7d";
  // Other spellings of our directory: through XDG_STATE_HOME and HOME, by
  // symbolic links, and a relative override from the ancestor's own working
  // directory; an empty override counts as unset.
  std::filesystem::create_directories(sandbox_.path("xdg"));
  std::filesystem::create_directory_symlink(ours, sandbox_.path("xdg/vorsa"));
  std::filesystem::create_directories(sandbox_.path("h/.local/state"));
  std::filesystem::create_directory_symlink(ours, sandbox_.path("h/.local/state/vorsa"));
  std::filesystem::create_directories(sandbox_.path("elsewhere/vorsa"));
  const struct {
    const char* name;
    std::vector<std::string> roots;
    bool ours;
  } cases[] = {
      {"same override", {"VORSA_STATE_DIR=" + ours}, true},
      {"override relative to its directory", {"VORSA_STATE_DIR=state", "HOME=/nonexistent"}, true},
      {"relative override naming another", {"VORSA_STATE_DIR=elsewhere", "HOME=" + sandbox_.path("h")}, false},
      {"empty override", {"VORSA_STATE_DIR=", "HOME=" + sandbox_.path("h")}, true},
      {"override wins over XDG", {"VORSA_STATE_DIR=" + ours, "XDG_STATE_HOME=" + sandbox_.path("elsewhere")}, true},
      {"XDG through a link", {"XDG_STATE_HOME=" + sandbox_.path("xdg")}, true},
      {"HOME through a link", {"HOME=" + sandbox_.path("h")}, true},
      {"another override", {"VORSA_STATE_DIR=" + sandbox_.home()}, false},
      {"another XDG root", {"XDG_STATE_HOME=" + sandbox_.path("elsewhere")}, false},
      {"a root that does not exist", {"VORSA_STATE_DIR=" + sandbox_.path("gone")}, false},
      {"a relative XDG value", {"XDG_STATE_HOME=xdg", "HOME=" + sandbox_.path("h")}, false},
      {"no root at all", {}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = c.roots;
    env.push_back("VORSA_SESSION_ID=" + id);
    Child holder = waiting(env);
    auto found = discover_session_id_from(nullptr, holder.pid(), ours);
    EXPECT_EQ(found ? found->to_string() : "none", c.ours ? id : "none") << c.name;
  }
}

}  // namespace
}  // namespace vorsa
