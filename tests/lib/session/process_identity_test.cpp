#include "lib/session/process_identity.hpp"
#include "lib/session/session_discovery.hpp"
#include "lib/session/session_scan.hpp"
#include "lib/session/timing.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "support/pid_reuse.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using test::write_file;

using test::Child;
using test::Sandbox;

std::string read_file(const std::string& path) {
  auto fd = open_file(path, O_RDONLY);
  return fd ? read_to_end(fd->get()).value_or("<unreadable>") : "<missing>";
}

bool still_running(const Child& c) {
  int status;
  return ::waitpid(c.pid(), &status, WNOHANG) == 0;
}

// A session directory in the sandbox whose record names `pid` as its worker.
class WorkerIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    record_.id = *Uuid::parse("0b7e1c9e-3f53-4c4a-9d0e-6a1f3e2b5c7d");
    dir_ = sandbox_.state_dir() + "/sessions/" + record_.id.to_string();
    std::filesystem::create_directories(dir_);
    record_.history_path = dir_ + "/history.bin";
    record_.phase = Phase::running;
  }
  std::string identity_path() const { return dir_ + "/worker.identity.json"; }
  // The identity of a real process, as its worker would have recorded it.
  ProcessIdentity identity_of(pid_t pid) const {
    return {static_cast<uint32_t>(pid), *process_start_time_ticks(pid), *linux_boot_id()};
  }
  void record_identity(const ProcessIdentity& id) { write_file(identity_path(), encode_process_identity(id)); }
  std::string signal_error(int sig) {
    auto s = signal_recorded_worker(record_, sig);
    return s ? std::string("<ok>") : s.error().to_string();
  }

  Sandbox sandbox_;
  SessionRecord record_;
  std::string dir_;
};

TEST_F(WorkerIdentity, LiveWorkerIsAliveAndReceivesTheSignal) {
  Child worker = Child::spawn({"sleep", "1000"});
  record_.worker_pid = static_cast<uint32_t>(worker.pid());
  record_identity(identity_of(worker.pid()));
  EXPECT_TRUE(record_.worker_alive());
  record_.phase = Phase::exited;
  EXPECT_FALSE(record_.worker_finished());

  // Signal 0 proves everything and delivers nothing.
  EXPECT_EQ(signal_error(0), "<ok>");
  EXPECT_TRUE(still_running(worker));
  EXPECT_EQ(signal_error(SIGTERM), "<ok>");
  auto status = worker.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST_F(WorkerIdentity, DeadWorkerIsGoneAndSignallingItSucceeds) {
  Child worker = Child::spawn({"sleep", "1000"});
  const pid_t pid = worker.pid();
  record_identity(identity_of(pid));
  worker.kill(SIGKILL);
  ASSERT_TRUE(worker.wait());
  record_.worker_pid = static_cast<uint32_t>(pid);
  EXPECT_FALSE(record_.worker_alive());
  record_.phase = Phase::failed;
  EXPECT_TRUE(record_.worker_finished());
  EXPECT_EQ(signal_error(SIGTERM), "<ok>");
}

TEST_F(WorkerIdentity, ReusedPidIsNeverSignalled) {
  Child stranger = Child::spawn({"sleep", "1000"});
  ProcessIdentity recorded = identity_of(stranger.pid());
  const uint64_t current = recorded.start_time_ticks;
  recorded.start_time_ticks = current - 1;  // an older process held this pid
  record_identity(recorded);
  record_.worker_pid = recorded.pid;

  EXPECT_FALSE(record_.worker_alive());
  EXPECT_EQ(signal_error(SIGKILL), cat("worker pid ", recorded.pid, " for session ", record_.id.to_string(),
                                       " has been reused (recorded start ", current - 1, ", current start ", current,
                                       "); refusing to signal"));
  EXPECT_TRUE(still_running(stranger));
}

TEST_F(WorkerIdentity, OtherBootIsNeverSignalled) {
  Child stranger = Child::spawn({"sleep", "1000"});
  ProcessIdentity recorded = identity_of(stranger.pid());
  recorded.boot_id = "00000000-0000-0000-0000-000000000000";
  record_identity(recorded);
  record_.worker_pid = recorded.pid;

  EXPECT_FALSE(record_.worker_alive());
  EXPECT_EQ(signal_error(SIGKILL), cat("worker pid ", recorded.pid, " for session ", record_.id.to_string(),
                                       " was recorded during a different boot; refusing to signal"));
  EXPECT_TRUE(still_running(stranger));
}

// Each way the identity file can fail to prove anything: the worker counts
// as alive, and it is not signalled.
TEST_F(WorkerIdentity, UnprovenIdentityFailsOpenForLivenessAndClosedForSignals) {
  Child worker = Child::spawn({"sleep", "1000"});
  const uint32_t pid = static_cast<uint32_t>(worker.pid());
  record_.worker_pid = pid;
  const std::string id = record_.id.to_string();
  const std::string no_trust =
      cat("session ", id, " has no trustworthy recorded worker identity; refusing to signal pid ", pid, ": ");
  const std::string untrusted =
      cat("session ", id, " has an untrusted worker identity file; refusing to signal pid ", pid);
  const std::string valid = encode_process_identity(identity_of(worker.pid()));

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"missing", [] {}, no_trust + "No such file or directory (os error 2)"},
      {"symbolic link",
       [&] {
         write_file(dir_ + "/elsewhere.json", valid);
         ASSERT_EQ(::symlink("elsewhere.json", identity_path().c_str()), 0);
       },
       no_trust + "Too many levels of symbolic links (os error 40)"},
      {"owned by another user",
       [&] {
         write_file(identity_path(), valid);
         ASSERT_EQ(::chown(identity_path().c_str(), 65534, 65534), 0);
       },
       untrusted},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(identity_path().c_str(), 0600), 0); }, untrusted},
      {"a directory", [&] { ASSERT_EQ(::mkdir(identity_path().c_str(), 0700), 0); }, untrusted},
      {"null", [&] { write_file(identity_path(), "null"); },
       cat("parse ", identity_path(), ": invalid type: null, expected struct ProcessIdentity at line 1 column 4")},
      {"corrupt", [&] { write_file(identity_path(), "{\"pid\":"); },
       cat("parse ", identity_path(), ": EOF while parsing a value at line 1 column 7")},
      {"another pid",
       [&] {
         record_identity({pid + 1, 5, "b"});
       },
       cat("session ", id, " recorded worker pid ", pid, ", but its identity belongs to pid ", pid + 1,
           "; refusing to signal")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(identity_path());
    c.prepare();
    EXPECT_TRUE(record_.worker_alive()) << c.name;
    EXPECT_EQ(signal_error(SIGKILL), c.message) << c.name;
    EXPECT_TRUE(still_running(worker)) << c.name;
  }
}

TEST_F(WorkerIdentity, PidsThatNameNoProcess) {
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
  EXPECT_FALSE(process_alive(int64_t{INT32_MAX} + 1));
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_TRUE(process_alive(1));  // EPERM would count as alive too

  // No recorded worker: not alive, finished once the phase is, nothing sent.
  EXPECT_FALSE(record_.worker_alive());
  EXPECT_FALSE(record_.worker_finished());
  record_.phase = Phase::exited;
  EXPECT_TRUE(record_.worker_finished());
  EXPECT_EQ(signal_error(SIGKILL), "<ok>");

  // A pid of 0 or past INT32_MAX with a matching identity is never handed to
  // the kernel (0 would mean our own process group).
  for (uint32_t pid : {0u, 4294967295u}) {
    record_.worker_pid = pid;
    record_identity({pid, 1, *linux_boot_id()});
    EXPECT_FALSE(record_.worker_alive()) << pid;
    EXPECT_EQ(signal_error(SIGTERM), "<ok>") << pid;
  }
  record_.history_path = "/";
  record_.worker_pid = 1;
  EXPECT_EQ(signal_error(0), cat("session ", record_.id.to_string(), " has no state directory"));
}

// A worker that has exited has written its last record, though its pid
// stays taken until its parent reaps it. This process is that parent and
// reaps it only at the end.
TEST_F(WorkerIdentity, AnExitedWorkerIsNotAliveBeforeItIsReaped) {
  Child worker = Child::fork([] { return 0; });
  const pid_t pid = worker.pid();
  ASSERT_TRUE(test::wait_until([&] {
    auto st = read_process_stat(pid);
    return st && *st && (*st)->state == 'Z';
  }));
  record_.worker_pid = static_cast<uint32_t>(pid);
  record_identity(identity_of(pid));
  EXPECT_EQ(::kill(pid, 0), 0);  // the pid still names it
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(record_.worker_alive());
  EXPECT_FALSE(record_.worker_finished());
  record_.phase = Phase::exited;
  EXPECT_TRUE(record_.worker_finished());

  // Nothing above reaped it.
  auto status = worker.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(WorkerIdentity, PublishedOnceByTheWorkerWritingItsOwnRecord) {
  const std::string record_path = dir_ + "/session.json";
  nlohmann::json value = {{"worker_pid", ::getpid()}, {"id", "x"}};

  // Records that do not name this process, or are not session.json, do nothing.
  EXPECT_TRUE(persist_worker_identity_once(record_path, {{"worker_pid", ::getpid() + 1}}));
  EXPECT_TRUE(persist_worker_identity_once(record_path, {{"id", "x"}}));
  EXPECT_TRUE(persist_worker_identity_once(record_path, {{"worker_pid", -1}}));
  EXPECT_TRUE(persist_worker_identity_once(dir_ + "/other.json", value));
  EXPECT_FALSE(std::filesystem::exists(identity_path()));

  ASSERT_TRUE(write_record_json(record_path, value));
  const std::string expected =
      cat("{\"pid\":", ::getpid(), ",\"start_time_ticks\":", *process_start_time_ticks(::getpid()), ",\"boot_id\":\"",
          *linux_boot_id(), "\"}\n");
  EXPECT_EQ(read_file(identity_path()), expected);
  struct stat st;
  ASSERT_EQ(::stat(identity_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Never rewritten, and no temporary file is left behind.
  write_file(identity_path(), "{\"pid\":1,\"start_time_ticks\":2,\"boot_id\":\"kept\"}\n");
  ASSERT_TRUE(persist_worker_identity_once(record_path, value));
  EXPECT_EQ(read_file(identity_path()), "{\"pid\":1,\"start_time_ticks\":2,\"boot_id\":\"kept\"}\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);  // session.json and the identity

  // Our own record and identity: the test process is a live, provable worker.
  std::filesystem::remove(identity_path());
  ASSERT_TRUE(persist_worker_identity_once(record_path, value));
  record_.worker_pid = static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(record_.worker_alive());
  EXPECT_EQ(signal_error(0), "<ok>");
}

TEST_F(WorkerIdentity, FailedPublicationLeavesTheRecordUnwritten) {
  const std::string record_path = dir_ + "/session.json";
  write_file(record_path, "old");
  // The identity's temporary name takes the next counter value; occupy it.
  const std::string blocker = cat(dir_, "/.worker.identity.json.", ::getpid(), ".", next_temp_counter() + 1, ".tmp");
  write_file(blocker, "someone else's");
  auto r = write_record_json(record_path, nlohmann::json{{"worker_pid", ::getpid()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), cat("create ", blocker, ": File exists (os error 17)"));
  EXPECT_EQ(read_file(record_path), "old");
  EXPECT_EQ(read_file(blocker), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(identity_path()));
}

TEST(ProcessIdentityFile, DecodingRules) {
  auto decode = [](std::string_view text) -> std::string {
    auto v = json::parse(text);
    if (!v) return v.error().to_string();
    auto id = decode_process_identity(*v);
    return id ? encode_process_identity(*id) : id.error().to_string();
  };
  EXPECT_EQ(decode(R"( {"boot_id":"b","x":[1],"start_time_ticks":2,"pid":1} )"),
            "{\"pid\":1,\"start_time_ticks\":2,\"boot_id\":\"b\"}\n");
  EXPECT_EQ(decode(R"([1,2,"b"])"), "{\"pid\":1,\"start_time_ticks\":2,\"boot_id\":\"b\"}\n");
  EXPECT_EQ(decode(R"([1,2])"), "invalid length 2, expected struct ProcessIdentity with 3 elements at line 1 column 5");
  EXPECT_EQ(decode(R"({"pid":1,"pid":1,"start_time_ticks":2,"boot_id":"b"})"),
            "duplicate field `pid` at line 1 column 14");
  EXPECT_EQ(decode(R"("x")"), "invalid type: string \"x\", expected struct ProcessIdentity at line 1 column 3");
  EXPECT_EQ(decode(R"({"pid":4294967296,"start_time_ticks":2,"boot_id":"b"})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 17");
  EXPECT_EQ(decode(R"({"pid":1,"boot_id":"b"})"), "missing field `start_time_ticks` at line 1 column 23");
}

TEST(ProcessStartTime, CommandNameWithParenthesesAndSpaces) {
  Sandbox sandbox;
  const std::string odd = sandbox.path("a) (b c");
  std::filesystem::copy_file("/bin/sleep", odd);
  ::chmod(odd.c_str(), 0700);
  Child c = Child::spawn({odd, "1000"});
  ASSERT_TRUE(test::wait_until([&] {
    auto stat = read_text_file(cat("/proc/", c.pid(), "/stat"));
    return stat && stat->find("(a) (b c)") != std::string::npos;
  }));
  auto start = process_start_time_ticks(c.pid());
  ASSERT_TRUE(start) << start.error().to_string();
  EXPECT_GE(*start, *process_start_time_ticks(::getpid()));
}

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

TEST(SessionIdentityScan, FindsExactlyTheProcessesWhoseEnvironmentNamesTheSession) {
  const Uuid id = Uuid::new_v4();
  const Uuid other = Uuid::new_v4();
  // Each once /proc shows its exec'd environment.
  auto holder = [](const std::string& entry) {
    Child c = Child::spawn({"env", entry, "sleep", "1000"});
    EXPECT_TRUE(test::wait_until([&] {
      return read_text_file(cat("/proc/", c.pid(), "/environ")).value_or("").find(entry) != std::string::npos;
    }));
    return c;
  };
  Child first = holder("VORSA_SESSION_ID=" + id.to_string());
  Child braced = holder("VORSA_SESSION_ID={" + id.to_string() + "}");
  Child elsewhere = holder("VORSA_SESSION_ID=" + other.to_string());
  Child lookalike = holder("XVORSA_SESSION_ID=" + id.to_string());

  auto scan = scan_session_identity(id, {});
  ASSERT_TRUE(scan) << scan.error().to_string();
  std::vector<uint32_t> carriers = scan->carriers;
  std::sort(carriers.begin(), carriers.end());
  std::vector<uint32_t> want{static_cast<uint32_t>(first.pid()), static_cast<uint32_t>(braced.pid())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(carriers, want);
  // Kernel threads and init, whose environment no one may read, are no
  // session's; every other process here is readable.
  EXPECT_EQ(scan->unreadable, std::vector<uint32_t>{});

  first.kill(SIGKILL);
  ASSERT_TRUE(first.wait());
  EXPECT_EQ(scan_session_identity(id, {}).value().carriers, std::vector<uint32_t>{static_cast<uint32_t>(braced.pid())});
}

TEST(SessionIdentityScan, AnUnreadableProcessMayBeTheSessionsUnlessProvenOtherwise) {
  constexpr uint32_t kUser = 1000;
  constexpr uint64_t kWorkerStart = 5000;
  auto stat = [](uint64_t start, uint32_t ppid = 7, uint32_t flags = 0) {
    return std::optional<ProcStat>(ProcStat{.state = 'S', .start_time_ticks = start, .ppid = ppid, .flags = flags});
  };
  auto uids = [](std::string_view line) { return std::optional<std::string>(cat("Name:\tx\n", line, "\nGid:\t0\n")); };
  const std::optional<uint64_t> bound = kWorkerStart;
  const struct Case {
    const char* name;
    UnreadableProcess p;
    std::optional<uint64_t> earliest;
    bool may;
  } cases[] = {
      {"ours, no bound", {false, stat(10), uids("Uid:\t1000\t1000\t1000\t1000")}, std::nullopt, true},
      {"ours, started before the worker",
       {false, stat(kWorkerStart - 1), uids("Uid:\t1000\t1000\t1000\t1000")},
       bound,
       false},
      {"ours, started with the worker", {false, stat(kWorkerStart), uids("Uid:\t1000\t1000\t1000\t1000")}, bound, true},
      {"ours, started after the worker",
       {false, stat(kWorkerStart + 9), uids("Uid:\t1000\t1000\t1000\t1000")},
       bound,
       true},
      {"ours, start unknown", {false, std::nullopt, uids("Uid:\t1000\t1000\t1000\t1000")}, bound, true},
      {"ours, running a set-user-id program", {false, stat(kWorkerStart), uids("Uid:\t1000\t0\t0\t0")}, bound, true},
      {"another user's running one of ours",
       {false, stat(kWorkerStart), uids("Uid:\t0\t1000\t1000\t1000")},
       bound,
       false},
      {"another user's", {false, stat(kWorkerStart), uids("Uid:\t0\t0\t0\t0")}, bound, false},
      {"uid unparsable", {false, stat(kWorkerStart), uids("Uid:\tx\t0\t0\t0")}, bound, true},
      {"no Uid line", {false, stat(kWorkerStart), uids("State:\tS")}, bound, true},
      {"status unreadable", {false, stat(kWorkerStart), std::nullopt}, bound, true},
      {"status unreadable, started before the worker", {false, stat(kWorkerStart - 1), std::nullopt}, bound, false},
      {"kernel thread", {false, stat(kWorkerStart, 2, 0x00200000u), std::nullopt}, bound, false},
      {"init", {false, stat(kWorkerStart, 0), std::nullopt}, bound, false},
      {"gone", {true, std::nullopt, std::nullopt}, std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(unreadable_may_be_sessions(c.p, kUser, c.earliest), c.may) << c.name;
}

// Non-dumpable processes (a daemon that dropped privileges, sudo) keep
// their environment even from their own user: the scan of an unprivileged
// caller sees one, and clears it by its start time alone.
TEST(SessionIdentityScan, UnreadableProcessesThatStartedBeforeTheBoundAreNoDoubt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user of its own";
  constexpr uid_t kUser = 61537;
  auto become_user = [] {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
           ::setresuid(kUser, kUser, kUser) == 0;
  };
  // The change of uid without an exec leaves the process non-dumpable.
  Child hidden = Child::fork([&] {
    if (!become_user()) return 1;
    for (;;) ::pause();
  });
  ASSERT_TRUE(test::wait_until([&] {
    return read_text_file(cat("/proc/", hidden.pid(), "/status")).value_or("").find(cat("Uid:\t", kUser)) !=
           std::string::npos;
  }));
  const uint64_t started = *process_start_time_ticks(hidden.pid());
  const auto hidden_pid = static_cast<uint32_t>(hidden.pid());

  Child scanner = Child::fork([&] {
    if (!become_user()) return 10;
    auto listed = [&](uint64_t earliest) {
      auto scan =
          scan_session_identity(Uuid::new_v4(), {.earliest_start_ticks = earliest, .workload_group = {}, .user = {}});
      return scan && std::find(scan->unreadable.begin(), scan->unreadable.end(), hidden_pid) != scan->unreadable.end();
    };
    if (!listed(started)) return 11;  // unreadable, ours, and not older than the bound
    if (listed(started + 1)) return 12;
    return 0;
  });
  auto status = scanner.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The pids /proc lists as children of `pid`, once `count` are listed.
std::vector<pid_t> children_of(pid_t pid, size_t count) {
  std::vector<pid_t> out;
  EXPECT_TRUE(test::wait_until([&] {
    out.clear();
    const std::string text = read_text_file(cat("/proc/", pid, "/task/", pid, "/children")).value_or("");
    for (std::string_view word : split_ascii_whitespace(text)) out.push_back(static_cast<pid_t>(*parse_u32(word)));
    return out.size() >= count;
  }));
  std::sort(out.begin(), out.end());
  return out;
}

// Ends processes that are no children of this one.
void end_strays(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::wait_until([&] { return !process_alive(pid); }));
  }
}

// A workload leads a session of its own, and its descendants stay in it
// whatever they do to their environment, even once the workload has gone.
TEST(SessionIdentityScan, FindsTheWorkloadsSessionWhateverItsProcessesCarry) {
  const Uuid id = Uuid::new_v4();
  std::string entry = "VORSA_SESSION_ID=" + id.to_string();
  Child workload = Child::fork([&] {
    if (::setsid() < 0) return 1;
    char* const env[] = {entry.data(), nullptr};
    ::execle("/bin/sh", "sh", "-c", "env -u VORSA_SESSION_ID /bin/sleep 1000 & env -i /bin/sleep 1000 & wait",
             static_cast<char*>(nullptr), env);
    return 2;
  });
  const std::vector<pid_t> descendants = children_of(workload.pid(), 2);
  ASSERT_EQ(descendants.size(), 2u);
  for (pid_t pid : descendants) {
    ASSERT_TRUE(test::wait_until(
        [&] { return read_text_file(cat("/proc/", pid, "/cmdline")).value_or("").starts_with("/bin/sleep"); }));
  }
  const auto group = static_cast<uint32_t>(workload.pid());
  auto found = [&](std::optional<uint32_t> workload_group) {
    auto scan = scan_session_identity(id, {.earliest_start_ticks = {}, .workload_group = workload_group, .user = {}});
    EXPECT_TRUE(scan);
    if (!scan) return std::vector<pid_t>{};
    std::vector<pid_t> pids(scan->in_workload_group.begin(), scan->in_workload_group.end());
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  // The workload carries the identity; they do not.
  EXPECT_EQ(scan_session_identity(id, {}).value().carriers, std::vector<uint32_t>{group});
  EXPECT_EQ(found(group), descendants);
  EXPECT_EQ(found(std::nullopt), std::vector<pid_t>{});

  // Gone, its pid is still their session's, which no other process can get.
  workload.kill(SIGKILL);
  ASSERT_TRUE(workload.wait());
  EXPECT_EQ(found(group), descendants);
  end_strays(descendants);
  EXPECT_EQ(found(group), std::vector<pid_t>{});
}

// An exited process not yet reaped runs nothing. Its own user cannot read
// its environment (the kernel shows its files as root's), yet it is no
// doubt.
TEST(SessionIdentityScan, AZombieIsNoProcessWhoseEnvironmentCannotBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user of its own";
  constexpr uid_t kUser = 61538;
  const std::string user = std::to_string(kUser);
  // The shell's child ends, and the program the shell became never reaps it.
  Child parent = Child::spawn({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "/bin/sh", "-c",
                               "/bin/true & exec /bin/sleep 1000"});
  const std::vector<pid_t> children = children_of(parent.pid(), 1);
  ASSERT_EQ(children.size(), 1u);
  const pid_t zombie = children.front();
  ASSERT_TRUE(test::wait_until([&] {
    auto stat = read_process_stat(zombie);
    return stat && *stat && (*stat)->state == 'Z';
  }));
  const uint64_t parent_start = *process_start_time_ticks(parent.pid());

  Child scanner = Child::fork([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
      return 10;
    if (read_process_environ(zombie) || !read_process_environ(zombie).error().is_os(EACCES)) return 11;
    auto scan =
        scan_session_identity(Uuid::new_v4(), {.earliest_start_ticks = parent_start, .workload_group = {}, .user = {}});
    if (!scan) return 12;
    const auto listed = std::find(scan->unreadable.begin(), scan->unreadable.end(), static_cast<uint32_t>(zombie));
    return listed == scan->unreadable.end() ? 0 : 13;
  });
  auto status = scanner.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A workload pid is the workload's while its recorded identity holds;
// without one, while what every workload is holds: the leader of its own
// session, started no earlier than its worker. A pid handed to another
// process never keeps a session as if its workload still ran.
TEST_F(WorkerIdentity, AWorkloadPidIsTheWorkloadsOnlyWhileItsIdentityHolds) {
  const std::string workload_identity = dir_ + "/workload.identity.json";
  EXPECT_EQ(recorded_workload(record_), RecordedWorkload::none);
  Child workload = Child::fork([] {
    if (::setsid() < 0) return 1;
    for (;;) ::pause();
  });
  ASSERT_TRUE(test::wait_until([&] {
    auto stat = read_process_stat(workload.pid());
    return stat && *stat && (*stat)->session == static_cast<uint32_t>(workload.pid());
  }));
  // Start times count clock ticks: a process started in the workload's tick
  // is not provably later, so the other one is started again until it is.
  const uint64_t workload_start = *process_start_time_ticks(workload.pid());
  Child plain;
  ASSERT_TRUE(test::wait_until([&] {
    plain = Child::spawn({"sleep", "1000"});
    auto start = process_start_time_ticks(plain.pid());
    return start && *start > workload_start;
  }));
  const auto as_workload = [&](pid_t pid) {
    record_.workload_pid = static_cast<uint32_t>(pid);
    return recorded_workload(record_);
  };
  // No identity.
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::runs);
  EXPECT_TRUE(record_.workload_alive());
  EXPECT_EQ(as_workload(plain.pid()), RecordedWorkload::other);  // leads no session
  EXPECT_FALSE(record_.workload_alive());
  const auto as_worker = [&](pid_t pid) {
    record_.worker_pid = static_cast<uint32_t>(pid);
    record_identity(identity_of(pid));
  };
  as_worker(::getpid());
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::runs);  // started after its worker
  as_worker(plain.pid());
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::other);  // started before it
  record_.worker_pid.reset();

  // Its identity.
  ProcessIdentity identity = identity_of(workload.pid());
  write_file(workload_identity, encode_process_identity(identity));
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::runs);
  ProcessIdentity later = identity;
  later.start_time_ticks += 1;
  write_file(workload_identity, encode_process_identity(later));
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::other);
  ProcessIdentity other_boot = identity;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  write_file(workload_identity, encode_process_identity(other_boot));
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::other);
  write_file(workload_identity, encode_process_identity(identity));

  // Exited: not reaped yet, then reaped.
  const pid_t pid = workload.pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return !process_alive(pid); }));
  EXPECT_EQ(as_workload(pid), RecordedWorkload::gone);
  ASSERT_TRUE(workload.wait());
  EXPECT_EQ(as_workload(pid), RecordedWorkload::gone);

  // Handed to another process.
  std::string why;
  std::optional<Child> reused = test::child_at_pid(pid, &why);
  if (!reused) GTEST_SKIP() << "no process can be made at pid " << pid << ": " << why;
  EXPECT_EQ(as_workload(pid), RecordedWorkload::other);
  EXPECT_FALSE(record_.workload_alive());
}

TEST_F(WorkerIdentity, RecordedWorkerStartBoundsTheSessionOnlyWhenProven) {
  Child worker = Child::spawn({"sleep", "1000"});
  EXPECT_EQ(recorded_worker_start_ticks(record_), std::nullopt);  // no worker recorded
  record_.worker_pid = static_cast<uint32_t>(worker.pid());
  EXPECT_EQ(recorded_worker_start_ticks(record_), std::nullopt);  // no identity
  ProcessIdentity identity = identity_of(worker.pid());
  record_identity(identity);
  EXPECT_EQ(recorded_worker_start_ticks(record_), identity.start_time_ticks);

  ProcessIdentity other_boot = identity;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  record_identity(other_boot);
  EXPECT_EQ(recorded_worker_start_ticks(record_), std::nullopt);

  ProcessIdentity other_pid = identity;
  other_pid.pid += 1;
  record_identity(other_pid);
  EXPECT_EQ(recorded_worker_start_ticks(record_), std::nullopt);
}

TEST(KillGrace, BoundedAtThirtySeconds) {
  EXPECT_EQ(kill_grace_duration(30000)->count(), 30000);
  EXPECT_EQ(kill_grace_duration(0)->count(), 0);
  EXPECT_EQ(kill_grace_duration(30001).error().to_string(), "kill grace exceeds maximum of 30000 ms");
  EXPECT_GT(now_ms(), 1600000000000u);
}

}  // namespace
}  // namespace vorsa
