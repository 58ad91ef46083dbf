// Runs the built `vo` for what only the whole program shows: exit statuses,
// which stream a text goes to, and the "vo: " report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

struct Expect {
  std::vector<std::string> args;
  int status;
  std::string out_has;  // empty: standard output must be empty
  std::string err_has;  // empty: standard error must be empty
};

TEST(VoBinary, ExitStatusesAndStreams) {
  test::Sandbox sandbox;
  const std::vector<Expect> cases{
      {{"--version"}, 0, "vo 0.1.3\n", ""},
      {{"--help"}, 0, "Usage: vo [OPTIONS] [COMMAND]", ""},
      {{"list", "--version"}, 2, "", "error: unexpected argument '--version' found"},
      {{"strat"}, 2, "", "a similar subcommand exists: 'start'"},
      {{"help"}, 2, "", "unrecognized subcommand 'help'"},
      {{"message"}, 2, "", "Usage: vo message [OPTIONS] <COMMAND>"},
      {{"kill", "--grace-ms=-1"}, 2, "", "invalid value '-1'"},
      {{"start", "--pids", "0x10"}, 2, "", "invalid digit found in string"},
      {{"99999999999999999999"}, 2, "", "number too large to fit in target type"},
      {{"hotkeys"}, 0, "Attach-mode hotkeys (press Ctrl-b, then one of these):\n\n", ""},
      {{"completions", "bash"}, 0, "complete -F _vo", ""},
      {{"kill", "abc"}, 1, "", "vo: no matching session; a UUID prefix needs at least 8 characters\n"},
      {{"kill", "build"}, 1, "", "vo: no matching session\n"},
      {{"010"}, 1, "", "vo: no sessions found (see `vo start`)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VO_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::run(argv);
    std::string shown = c.args.empty() ? "" : c.args.front();
    EXPECT_EQ(r.exit_code(), c.status) << shown << "\nstdout: " << r.out << "\nstderr: " << r.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << shown << ": " << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << shown << ": " << r.err;
    }
  }
}

// Every command, even one that reads no file, runs only once the runtime and
// state roots and their `sessions` directories exist; a root that cannot be
// made private fails the command before it prints anything.
TEST(VoBinary, RootsAreCreatedBeforeAnyCommand) {
  test::Sandbox sandbox;
  auto ok = test::run({VO_BIN, "completions", "bash"});
  EXPECT_EQ(ok.exit_code(), 0) << ok.err;
  for (const auto& dir : {sandbox.runtime_dir() + "/sessions", sandbox.state_dir() + "/sessions"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  const std::string blocker = sandbox.path("blocker");
  ASSERT_EQ(::close(::open(blocker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
  sandbox.set_env("VORSA_RUNTIME_DIR", blocker + "/runtime");
  auto failed = test::run({VO_BIN, "hotkeys"});
  EXPECT_EQ(failed.exit_code(), 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("vo: ", 0), 0u) << failed.err;
}

TEST(VoBinary, HotkeysPrintsTheExactSummary) {
  test::Sandbox sandbox;
  auto r = test::run({VO_BIN, "hotkeys"});
  EXPECT_EQ(r.out,
            "Attach-mode hotkeys (press Ctrl-b, then one of these):\n"
            "\n"
            "  n / p    next / previous session in this workspace\n"
            "  N / P    next / previous session, across all workspaces\n"
            "  Ctrl-b 1..9 jumps to that number from the status bar\n"
            "  1-9      jump to that number after Ctrl-b\n"
            "  l        toggle back to the last session you were on\n"
            "  d        detach\n"
            "\n"
            "Any other key after Ctrl-b is forwarded through untouched.\n");
}

}  // namespace
}  // namespace vorsa
