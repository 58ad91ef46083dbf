#include "worker/workload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/pty.hpp"
#include "support/sandbox.hpp"
#include "worker/heap_scan.hpp"
#include "worker/launch_environment.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

SessionRecord make_record(std::vector<std::string> command, std::string cwd = "/") {
  SessionRecord r;
  r.id = *Uuid::parse("01234567-89ab-4cde-8f01-23456789abcd");
  r.workspace = "/work/space";
  r.tag = "main";
  r.command = std::move(command);
  r.cwd = std::move(cwd);
  return r;
}

// Reads the master until `done` holds for what was read, or end of output.
std::string read_master(int fd, const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout = 20s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done(out) && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EIO: every slave descriptor is closed
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

struct Started {
  PtyPair pty;
  Child child;
};

Started start(const SessionRecord& r, const LaunchEnvironment& env = {}, UniqueFd procs = {}) {
  auto pty = open_pty(24, 80);
  EXPECT_TRUE(pty);
  auto child = spawn_workload_process(r, env, std::move(pty->slave), std::move(procs));
  if (!child) ADD_FAILURE() << child.error().to_string();
  return Started{std::move(*pty), child ? std::move(*child) : Child()};
}

TEST(Pty, OpensASizedPairAndResizes) {
  auto pty = open_pty(30, 100);
  ASSERT_TRUE(pty) << pty.error().to_string();
  struct winsize ws {};
  ASSERT_EQ(ioctl(pty->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 30);
  EXPECT_EQ(ws.ws_col, 100);
  ASSERT_TRUE(set_winsize(pty->master.get(), 5, 7));
  ASSERT_EQ(ioctl(pty->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 5);
  EXPECT_EQ(ws.ws_col, 7);
  EXPECT_FALSE(foreground_command(pty->master.get()));  // no session on it yet
  auto bad = set_winsize(-1, 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "TIOCSWINSZ: Bad file descriptor (os error 9)");
  EXPECT_TRUE(fcntl(pty->master.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(pty->slave.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(Workload, RefusesBadStartsBeforeOrAtTheSpawn) {
  test::Sandbox sandbox;
  struct Case {
    const char* name;
    SessionRecord record;
    const char* message;
  } cases[] = {
      {"empty command", make_record({}), "empty workload command"},
      {"missing cwd", make_record({"/bin/true"}, sandbox.path("nope")),
       "spawn workload: No such file or directory (os error 2)"},
      {"missing program", make_record({"no-such-program-anywhere"}),
       "spawn workload: No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pty = open_pty(24, 80);
    ASSERT_TRUE(pty);
    auto child = spawn_workload_process(c.record, {}, std::move(pty->slave), UniqueFd());
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().to_string(), c.message);
  }
}

TEST(Workload, EnvironmentFollowsTheSessionRules) {
  test::Sandbox sandbox;
  sandbox.set_env("VORSA_TEST_INHERITED", "from-worker");
  sandbox.set_env("VORSA_TEST_REMOVED", "x");
  auto r = make_record({"/bin/sh", "-c",
                        "echo \"<$VORSA_SESSION_ID|$VORSA_WORKSPACE|$VORSA_TAG|$VORSA_TEST_INHERITED|"
                        "$SECRET|${VORSA_TEST_REMOVED-unset}|${PATH-nopath}>\"; pwd"},
                       sandbox.root());
  r.env_unset = {"VORSA_TEST_REMOVED"};
  auto s = start(r, {{"VORSA_TAG", "launch-tag"}, {"SECRET", "s3"}, {"PATH", "/launch/only"}});
  std::string out = read_master(s.pty.master.get(), [](const std::string& o) { return contains(o, "\n/"); });
  std::string self_dir;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  self_dir = std::string(buf, static_cast<size_t>(n));
  self_dir.resize(self_dir.rfind('/'));
  std::string expected =
      "<01234567-89ab-4cde-8f01-23456789abcd|/work/space|main|from-worker|s3|unset|" + self_dir + ":/launch/only>";
  EXPECT_TRUE(contains(out, expected)) << out;
  EXPECT_TRUE(contains(out, sandbox.root())) << out;
  ASSERT_TRUE(s.child.wait());
}

TEST(Workload, EnvironmentRulesInOrder) {
  auto r = make_record({"x"});
  auto env = [&](std::vector<std::string> base, LaunchEnvironment launch, std::string exe) {
    return workload_environment(r, launch, base, exe);
  };
  const std::vector<std::string> ids = {"VORSA_SESSION_ID=01234567-89ab-4cde-8f01-23456789abcd",
                                        "VORSA_WORKSPACE=/work/space", "VORSA_TAG=main"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ids.begin(), ids.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The directory of the worker's executable goes in front of the PATH the
  // launch asks for, else in front of the worker's own.
  EXPECT_EQ(env({"A=1", "PATH=/usr/bin"}, {{"PATH", "/mine"}, {"B", "2"}}, "/opt/vorsa/bin/vorsa"),
            with({"A=1", "PATH=/opt/vorsa/bin:/mine", "B=2"}, {}));
  EXPECT_EQ(env({"A=1", "PATH=/usr/bin"}, {{"B", "2"}}, "/opt/vorsa/bin/vorsa"),
            with({"A=1", "PATH=/opt/vorsa/bin:/usr/bin", "B=2"}, {}));
  EXPECT_EQ(env({"A=1"}, {{"PATH", "/mine"}}, "/opt/vorsa/bin/vorsa"), with({"A=1", "PATH=/opt/vorsa/bin:/mine"}, {}));
  // Without a PATH of its own the value ends with the colon.
  EXPECT_EQ(env({"A=1"}, {}, "/opt/vorsa/bin/vorsa"), with({"A=1"}, {"PATH=/opt/vorsa/bin:"}));
  // An executable path that is not known leaves PATH alone.
  EXPECT_EQ(env({"PATH=/usr/bin"}, {{"PATH", "/mine"}}, ""), with({"PATH=/mine"}, {}));
  // The session identity wins over the launch; removals come last and can
  // take anything.
  r.env_unset = {"PATH", "VORSA_TAG", "A"};
  EXPECT_EQ(env({"A=1", "PATH=/usr/bin"}, {{"VORSA_TAG", "launch"}}, "/opt/vorsa/bin/vorsa"),
            (std::vector<std::string>{"VORSA_SESSION_ID=01234567-89ab-4cde-8f01-23456789abcd",
                                      "VORSA_WORKSPACE=/work/space"}));
}

// The launch variables are secrets: building the workload's environment
// frees none of their bytes unwiped, whether a value is kept (short enough
// to live inside the string, which the vector then moves), replaced by the
// session identity, or removed by env_unset.
TEST(Workload, EnvironmentFreesNoLaunchSecretUnwiped) {
  struct Case {
    std::string name;
    bool long_value;
    std::vector<std::string> unset;
  };
  const Case cases[] = {{"K", false, {}}, {"K", true, {"K"}}, {"K", false, {"K"}}, {"VORSA_TAG", true, {}}};
  for (const Case& c : cases) {
    char marker[13];
    test::random_marker(marker);
    const std::string_view needle(marker, 12);
    auto r = make_record({"x"});
    r.env_unset = c.unset;
    std::string value = c.long_value ? std::string(24, 'x') : std::string();
    value.append(needle);
    {
      LaunchEnvironment launch;
      launch.emplace(c.name, value);
      // Names after the secret's, so the vector grows once it holds it.
      for (char n = 'a'; n <= 'h'; ++n) launch.emplace(std::string("Z") + n, "1");
      std::vector<std::string> env = workload_environment(r, launch, {"PATH=/usr/bin"}, "/opt/vorsa/bin/vorsa");
      for (auto& e : env) zero_fill(e);
      for (auto& [name, v] : launch) zero_fill(v);
    }
    zero_fill(value);
    EXPECT_FALSE(test::heap_holds(needle))
        << c.name << (c.long_value ? " long" : " short") << " unset " << c.unset.size();
    std::memset(marker, 0, sizeof marker);
  }
}

TEST(Workload, LooksProgramsUpInTheWorkloadsOwnPath) {
  test::Sandbox sandbox;
  // A program on the worker's PATH that the workload cannot see once PATH
  // is removed from its environment (a lookup in the worker's PATH would
  // still find it).
  std::string bin = sandbox.path("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  std::string prog = bin + "/vorsa-probe-prog";
  int fd = open(prog.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, "#!/bin/sh\necho probe\n"));
  close(fd);
  sandbox.set_env("PATH", bin + ":/usr/bin:/bin");
  auto r = make_record({"vorsa-probe-prog"});
  auto s = start(r);
  EXPECT_TRUE(contains(read_master(s.pty.master.get(), [](auto& o) { return contains(o, "probe"); }), "probe"));
  ASSERT_TRUE(s.child.wait());

  r.env_unset = {"PATH"};
  auto pty = open_pty(24, 80);
  ASSERT_TRUE(pty);
  auto child = spawn_workload_process(r, {}, std::move(pty->slave), UniqueFd());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().os_errno(), ENOENT);
  // Without PATH the default directories still serve a bare name.
  r.command = {"sh", "-c", "echo ran"};
  auto s2 = start(r);
  EXPECT_TRUE(contains(read_master(s2.pty.master.get(), [](auto& o) { return contains(o, "ran"); }), "ran"));
  ASSERT_TRUE(s2.child.wait());
}

TEST(Workload, RunsAsSessionLeaderOnTheTerminalAndJoinsTheCgroup) {
  test::Sandbox sandbox;
  std::string procs_path = sandbox.path("cgroup.procs");
  int pfd = open(procs_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(pfd, 0);
  // The workload reports its pid, process group, session, the terminal's
  // foreground group and whether its streams are the terminal, then starts a
  // job of its own in the foreground.
  auto r = make_record({"/bin/sh", "-c",
                        "echo \"ids $$ $(ps -o pgid= -p $$) $(ps -o sid= -p $$) $(ps -o tpgid= -p $$)\"; "
                        "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo ttys; "
                        "set -m; sleep 30; echo done"});
  auto s = start(r, {}, UniqueFd(pfd));
  std::string out = read_master(s.pty.master.get(), [](auto& o) { return contains(o, "ttys"); });
  pid_t pid = s.child.pid();
  std::string p = std::to_string(pid);
  EXPECT_TRUE(contains(out, "ids " + p + " ")) << out;
  std::string fields = out.substr(out.find("ids "));
  std::istringstream in(fields.substr(4));
  long a, b, c, d;
  in >> a >> b >> c >> d;
  EXPECT_EQ(b, pid);
  EXPECT_EQ(c, pid);
  EXPECT_EQ(d, pid);
  EXPECT_TRUE(contains(out, "ttys"));
  auto written = read_text_file(procs_path);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, p);  // decimal, no line break

  // The job started from the shell becomes the foreground.
  ASSERT_TRUE(test::wait_until([&] { return foreground_command(s.pty.master.get()) == "sleep"; }));
  ASSERT_TRUE(s.child.kill(SIGKILL));
  ASSERT_TRUE(s.child.wait());
  // The orphaned job dies with the hang-up of its terminal.
  ASSERT_TRUE(test::wait_until([&] { return !foreground_command(s.pty.master.get()); }));
}

}  // namespace
}  // namespace vorsa
