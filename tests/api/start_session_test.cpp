// The start transaction in this process, with the real worker: the checks
// before anything exists, the worker's process and descriptors, the reaper,
// the superseded predecessor, and the rollback of a start that failed.
#include "api/start/start_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "api/start/start_rollback.hpp"
#include "api/start/superseded_session.hpp"
#include "api/start/worker_reaper.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/mutex.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/config/config.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"
#include "support/sandbox_processes.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

using test::exists;

// A directory that does not exist gives an empty list, as the iterator built with an error code
// starts at its end. Callers that must tell a missing directory from an empty one check `exists`
// as well.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

// What fd 2 received while `fn` ran.
std::string captured_stderr(const std::function<void()>& fn) {
  char path[] = "/tmp/vt-stderr.XXXXXX";
  // The file is unlinked as soon as it is open and lives on through its descriptor, so nothing is
  // left in /tmp however the test ends.
  int file = ::mkstemp(path);
  ::unlink(path);
  // Fd 2 belongs to the whole process, so what other threads write while `fn` runs is captured
  // too. `fn` has to return normally, since the lines after it put the saved descriptor back.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  // Fd 2 was a duplicate of `file` and shares its offset, which the writes left at the end.
  // Without the rewind below, the first read would return nothing.
  ssize_t n;
  ::lseek(file, 0, SEEK_SET);
  while ((n = ::read(file, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(file);
  return out;
}

// The fields of /proc/<pid>/stat after the command name: [0] state,
// [1] ppid, [2] process group, [3] session.
std::vector<std::string> stat_fields(pid_t pid) {
  auto text = read_text_file(cat("/proc/", pid, "/stat"));
  // A process that is gone gives no fields, so callers check the size before they index.
  if (!text) return {};
  std::vector<std::string> out;
  // The command name may itself hold spaces and parentheses, so the split starts after the last
  // ')'. From "12 (a) b) S 1 12 12" come "S", "1", "12" and "12".
  for (auto w : split_ascii_whitespace(std::string_view(*text).substr(text->rfind(')') + 1))) out.emplace_back(w);
  return out;
}

// Gives an empty string when the link cannot be read, for instance because its process or
// descriptor is gone. readlink adds no terminating null, so the length comes from its result.
std::string fd_target(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The files behind the descriptors of /proc/<who>/fd, anonymous inodes
// (which all share one inode) left out; `skip_std` leaves 0..2 out.
std::set<std::pair<dev_t, ino_t>> open_files(const std::string& who, bool skip_std) {
  std::set<std::pair<dev_t, ino_t>> out;
  const std::string dir = cat("/proc/", who, "/fd");
  for (const auto& name : entries(dir)) {
    if (skip_std && (name == "0" || name == "1" || name == "2")) continue;
    const std::string link = cat(dir, "/", name);
    if (fd_target(link).starts_with("anon_inode:")) continue;
    // stat follows the link to the open file, so two descriptors compare equal by device and inode
    // whatever path opened them. A descriptor closed since the listing, such as the one that read
    // the directory itself, fails here and is passed over.
    struct stat st;
    if (::stat(link.c_str(), &st) == 0) out.emplace(st.st_dev, st.st_ino);
  }
  return out;
}

size_t reaper_threads() {
  size_t n = 0;
  for (const auto& tid : entries("/proc/self/task")) {
    auto comm = read_text_file(cat("/proc/self/task/", tid, "/comm"));
    // The kernel keeps 15 bytes of a thread's name, and this literal is exactly 15 long. The comm
    // file ends in a newline, hence the trim; a thread that ended since the listing has no file to
    // read and is not counted.
    if (comm && trim_ascii_whitespace(*comm) == "vorsa-worker-re") ++n;
  }
  return n;
}

// Each test gets its own sandbox, and the paths are discovered only in SetUp, once the environment
// is in place. A test that changes a directory variable later has to discover the paths again.
class StartSession : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.set_env("VORSA_WORKER", VORSA_BIN);
    paths_ = Paths::discover().value();
  }
  // Sessions started here keep running after the test body, also when an assertion ends it early.
  // They are ended here while `sandbox_` still exists, because members are destroyed only after
  // TearDown.
  void TearDown() override { test::end_sandbox_processes(sandbox_.state_dir()); }

  // A request that is valid as it stands, so a test that changes one field knows which field a
  // refusal is about. Workspace and tag together identify the holder, so two live sessions in one
  // test need different tags.
  StartRequest request(const std::string& tag = "default") const {
    StartRequest r;
    r.workspace = sandbox_.home();
    r.tag = tag;
    r.command = {"/bin/sh"};
    return r;
  }

  // Nothing of a session exists, nor the registry lock.
  void expect_nothing_created() {
    // The sessions directories themselves may be there or not: `entries` is empty in both cases,
    // and only a session inside them fails the check.
    EXPECT_TRUE(entries(paths_.state_dir + "/sessions").empty());
    EXPECT_TRUE(entries(paths_.runtime_dir + "/sessions").empty());
    EXPECT_FALSE(exists(paths_.registry_lock()));
  }

  test::Sandbox sandbox_;
  Paths paths_;
  ProcessRoots roots_;
};

// Each refusal is checked for its exact message and for having left nothing behind, which ties the
// checks to a point before the registry lock file is created.
TEST_F(StartSession, RefusesABadRequestBeforeAnythingExistsInTheOrderOfItsChecks) {
  struct Case {
    std::string what;
    std::function<void(StartRequest&)> change;
    std::string message;  // empty: the configuration's own error
  };
  // As the configuration is broken throughout, a case that reports its own message proves that its
  // check precedes the loading of the configuration. That holds for the memory size as well as for
  // the tag; the last case changes nothing and so reaches the configuration error.
  const std::vector<Case> cases{
      // A broken configuration is written for every case: the tag comes first.
      {"empty tag", [](StartRequest& r) { r.tag = ""; }, "tag must contain 1..64 bytes"},
      {"65-byte tag", [](StartRequest& r) { r.tag = std::string(65, 't'); }, "tag must contain 1..64 bytes"},
      {"slash", [](StartRequest& r) { r.tag = "a/b"; }, "tag may contain only ASCII letters, digits, '.', '_' and '-'"},
      {"space", [](StartRequest& r) { r.tag = "a b"; }, "tag may contain only ASCII letters, digits, '.', '_' and '-'"},
      {"memory", [](StartRequest& r) { r.memory = "1 xb"; }, "unknown byte-size suffix xb"},
      {"configuration", [](StartRequest&) {}, ""},
  };
  test::write_file(sandbox_.config_file(), "bogus = 1\n");
  // The expected text is taken from the loader itself, so this test does not depend on how the
  // loader words an unknown key.
  const std::string config_error = Config::load(paths_).error().to_string();
  for (const auto& c : cases) {
    StartRequest r = request();
    c.change(r);
    auto started = start_session(paths_, roots_, r);
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().to_string(), c.message.empty() ? config_error : c.message) << c.what;
    expect_nothing_created();
  }
  ::unlink(sandbox_.config_file().c_str());

  // The broken configuration is gone by now, so the command is the only thing wrong with this
  // request.
  StartRequest missing = request();
  missing.command = {"/nonexistent/prog"};
  auto refused = start_session(paths_, roots_, missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "command is not executable or was not found in PATH: /nonexistent/prog");
  expect_nothing_created();

  struct sigaction ignore {
  }, saved{};
  // With SIGCHLD ignored, the kernel reaps children by itself and a later wait for the worker
  // would fail with ECHILD, so its end could not be observed.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  auto ignored = start_session(paths_, roots_, request());
  // The disposition is process-wide. It is restored before the result is asserted, so that a
  // failed assertion cannot leave SIGCHLD ignored for the tests that follow.
  ASSERT_EQ(::sigaction(SIGCHLD, &saved, nullptr), 0);
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().to_string(),
            "SIGCHLD disposition is SIG_IGN; in-process session startup requires child wait ownership");
  expect_nothing_created();
}

TEST_F(StartSession, RefusesAControlSocketPathTooLongToBindBeforeAnythingExists) {
  // 90 bytes in one path component exceed the limit wherever the sandbox lies: with "/sessions/"
  // (10), the id (36) and "/control.sock" (13) the path has at least 149 bytes, against 107
  // allowed.
  const std::string deep = sandbox_.path(std::string(90, 'r'));
  sandbox_.set_env("VORSA_RUNTIME_DIR", deep);
  // The fixture discovered its paths before the variable was changed, so they are discovered anew.
  // `expect_nothing_created` then looks under the long runtime directory too.
  paths_ = Paths::discover().value();
  auto started = start_session(paths_, roots_, request());
  ASSERT_FALSE(started);
  const std::string socket_prefix = deep + "/sessions/";
  const std::string message = started.error().to_string();
  // The id is chosen inside the start and is unknown here, so the message is compared only before
  // and after it. Its length is still known, as a UUID in text form has 36 characters.
  const size_t length = socket_prefix.size() + 36 + std::string("/control.sock").size();
  EXPECT_TRUE(message.starts_with("control socket path " + socket_prefix)) << message;
  EXPECT_TRUE(message.ends_with(cat("/control.sock is ", length, " bytes long; the platform allows at most 107")))
      << message;
  expect_nothing_created();
}

TEST_F(StartSession, TheWorkerLeadsItsOwnSessionAndHoldsNoDescriptorOfTheClient) {
  // Descriptors of ours that were not opened close-on-exec.
  int inherited = ::open(paths_.state_dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(inherited, 0);
  // 64 bytes is the longest tag accepted; the refusal test above covers 65.
  auto started = start_session(paths_, roots_, request(std::string(64, 't')));
  ::close(inherited);
  ASSERT_TRUE(started) << started.error().to_string();
  const SessionRecord& record = *started;
  EXPECT_EQ(record.phase, Phase::running);
  EXPECT_EQ(record.tag, std::string(64, 't'));
  ASSERT_TRUE(record.worker_pid);
  const pid_t worker = static_cast<pid_t>(*record.worker_pid);

  // The fields are read while the worker runs, and fewer than four would mean that it had already
  // gone or that its stat could not be read.
  const auto fields = stat_fields(worker);
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(fields[1], cat(::getpid()));  // our child, reaped by our reaper
  EXPECT_EQ(fields[2], cat(worker));      // its own process group
  EXPECT_EQ(fields[3], cat(worker));      // and session
  const std::string fds = cat("/proc/", worker, "/fd/");
  EXPECT_EQ(fd_target(fds + "0"), "/dev/null");
  EXPECT_EQ(fd_target(fds + "1"), "/dev/null");
  EXPECT_EQ(fd_target(fds + "2"), paths_.state_session(record.id) + "/worker.log");
  // Our own descriptors 0 to 2 stay in this set, so a copy of one that the worker holds under a
  // higher number counts as shared. The worker's 0 to 2 are left out below, as they were checked
  // by name and /dev/null may be open on both sides.
  const auto ours = open_files("self", false);
  for (const auto& file : open_files(cat(worker), true)) EXPECT_FALSE(ours.count(file)) << "shared descriptor";

  // The launch environment holds the launch's secrets, so it must be gone by the time the start
  // returns.
  EXPECT_FALSE(exists(paths_.runtime_session(record.id) + "/launch-environment.json"));
  EXPECT_TRUE(FileLock::exclusive(paths_.registry_lock(), true)) << "registry.lock still held";
  auto listed = list_records(paths_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, record.id);
}

// The record keeps the working directory as it was given, whichever way it
// names the directory (a relative one joined to the starting directory);
// the workload runs in the directory itself.
TEST_F(StartSession, RecordsTheWorkingDirectoryAsGiven) {
  std::filesystem::create_directories(sandbox_.path("ws"));
  std::filesystem::create_directory_symlink(sandbox_.path("ws"), sandbox_.path("link"));
  const std::filesystem::path started_in = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is moved to the sandbox's root so that
  // the relative spelling "link/." has a known directory to be joined to.
  std::filesystem::current_path(sandbox_.root());
  // Runs when the scope is left, also through a failed ASSERT, and so before the fixture destroys
  // the sandbox that the process is standing in.
  const ScopeExit back([&started_in] { std::filesystem::current_path(started_in); });
  // Each pair is the spelling given and the one recorded. The absolute ones come back unchanged,
  // with their symlink, ".." and trailing slash; the relative one gains the root in front but
  // keeps its "/.".
  const std::pair<std::string, std::string> spellings[] = {
      {sandbox_.path("link"), sandbox_.path("link")},
      {sandbox_.path("ws/../ws/"), sandbox_.path("ws/../ws/")},
      {"link/.", sandbox_.path("link/.")},
  };
  for (size_t i = 0; i < std::size(spellings); ++i) {
    const auto& [given, recorded] = spellings[i];
    SCOPED_TRACE(given);
    // The earlier sessions of this loop still run and hold their workspace and tag, so each start
    // takes a tag of its own: t0, t1, t2.
    StartRequest r = request(cat("t", i));
    r.cwd = given;
    auto started = start_session(paths_, roots_, r);
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->cwd, recorded);
    auto stored = read_record(paths_.record(started->id));
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->cwd, recorded);
    ASSERT_TRUE(started->workload_pid);
    // The kernel's cwd link names the resolved directory, so all three spellings must lead to "ws"
    // here although their records differ.
    EXPECT_EQ(fd_target(cat("/proc/", *started->workload_pid, "/cwd")), sandbox_.path("ws"));
  }
}

// A start killed while it wrote the launch environment left the launch's
// secrets in a temporary file; the next start removes them, and leaves
// alone a start that is still under way.
TEST_F(StartSession, RemovesTheLaunchEnvironmentAKilledStartLeft) {
  // Two unfinished starts are laid out that differ in what shows a live owner: this one has a
  // temporary file marked with the pid of a process that is gone, and nobody holds its start lock.
  const Uuid killed = Uuid::new_v4();
  ASSERT_TRUE(ensure_private_dir(paths_.state_session(killed)));
  ASSERT_TRUE(ensure_private_dir(paths_.runtime_session(killed)));
  const std::string secret =
      test::place_temporary(paths_.runtime_session(killed), "launch-environment.json", test::gone_pid());
  const Uuid under_way = Uuid::new_v4();
  // `held` keeps the lock until the test ends, so this id counts as a start under way during the
  // whole start below.
  auto held = FileLock::exclusive(paths_.start_lock(under_way), true);
  ASSERT_TRUE(held);
  const std::string kept = paths_.launch_environment(under_way);
  test::write_file(kept, "{}");

  auto started = start_session(paths_, roots_, request());
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_FALSE(exists(secret));
  EXPECT_TRUE(exists(kept));
}

TEST_F(StartSession, HoldsTheStartLockFromBeforeTheRecordUntilTheStartIsOver) {
  // Launched through a program that looks at the start lock while the
  // record says `starting` and no worker runs yet.
  const std::string seen = sandbox_.path("lock-seen");
  const std::string launcher = sandbox_.path("launcher");
  // Given "-m vorsa worker --id ID", the script finds the id in $5. `flock -n` fails at once if
  // another holder has the lock, which prints "held". `shift 2` then drops "-m vorsa", and `exec`
  // turns the same process into the real worker, so the pid the client spawned stays the worker's.
  test::write_file(
      launcher,
      cat("#!/bin/sh\n", "# -m vorsa worker --id ID ...\n",
          "if flock -n \"$VORSA_RUNTIME_DIR/sessions/$5/start.lock\" true; then echo free; else echo held; "
          "fi >'",
          seen, "'\n", "shift 2\n", "exec '", VORSA_BIN, "' \"$@\"\n"),
      0700);
  StartRequest r = request();
  r.worker_program = launcher;
  auto started = start_session(paths_, roots_, r);
  ASSERT_TRUE(started) << started.error().to_string();
  // "not run" stands for a missing file, which separates a launcher that was never used from one
  // that found the lock free.
  EXPECT_EQ(read_text_file(seen).value_or("not run"), "held\n");
  // The lock file outlives the start, so its presence says nothing about a start under way; only
  // whether it is held does.
  EXPECT_TRUE(exists(paths_.start_lock(started->id)));
  EXPECT_FALSE(FileLock::held(paths_.start_lock(started->id)));
}

TEST_F(StartSession, OneReaperThreadReapsEveryWorkerOnceItEnds) {
  auto first = start_session(paths_, roots_, request("one"));
  ASSERT_TRUE(first) << first.error().to_string();
  // The thread names itself once it runs.
  EXPECT_TRUE(test::wait_until([] { return reaper_threads() == 1; }));
  // All threads are counted besides those with the reaper's name, because a second reaper that had
  // not yet named itself would escape the count by name.
  const size_t threads = entries("/proc/self/task").size();
  auto second = start_session(paths_, roots_, request("two"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(entries("/proc/self/task").size(), threads) << "the second hand-off started a thread";
  EXPECT_EQ(reaper_threads(), 1u);

  // The workloads end; their workers finish the sessions and exit, and
  // nothing of ours is left as a zombie.
  for (const auto& r : {*first, *second}) ASSERT_EQ(::kill(-static_cast<pid_t>(*r.workload_pid), SIGKILL), 0);
  // A zombie keeps its /proc entry, so the entry disappears only once the worker has been waited
  // for. The longer limit leaves time for the worker to finish its session first.
  for (const auto& r : {*first, *second}) {
    EXPECT_TRUE(test::wait_until([&] { return !exists(cat("/proc/", *r.worker_pid)); }, 30s))
        << "worker " << *r.worker_pid << " was not reaped";
  }
}

TEST_F(StartSession, SupersedesAFinishedPredecessorOnly) {
  const std::string workspace = sandbox_.home();
  // A finished predecessor has both a final phase and a worker pid that no longer runs; the loop
  // below shows that the phase alone is not enough.
  SessionRecord old = test::placed_record(paths_, workspace, "default", Phase::exited, 1, test::gone_pid());
  test::write_placed_record(paths_, old);
  ASSERT_TRUE(ensure_private_dir(paths_.runtime_session(old.id)));

  auto started = start_session(paths_, roots_, request());
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_FALSE(exists(paths_.state_session(old.id)));
  EXPECT_FALSE(exists(paths_.runtime_session(old.id)));
  // The retired directory exists because the predecessor was moved there first, and it is empty
  // because the archive was deleted once the replacement had started.
  EXPECT_TRUE(exists(paths_.retired_sessions_dir()));
  EXPECT_TRUE(entries(paths_.retired_sessions_dir()).empty());

  // A holder that is not finished refuses the pair, whatever its phase.
  for (Phase phase : {Phase::starting, Phase::running, Phase::exiting, Phase::exited}) {
    // The pid is that of this test process, which is certainly alive, so even a holder whose phase
    // is `exited` does not count as finished.
    SessionRecord holder = test::placed_record(paths_, workspace, "held", phase, 2, static_cast<uint32_t>(::getpid()));
    test::write_placed_record(paths_, holder);
    auto refused = start_session(paths_, roots_, request("held"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), cat("workspace+tag already belongs to session ", holder.id.to_string(),
                                               "; rename it or choose a different tag"));
    // The two records are the session started above and the holder, so the refused start has left
    // none of its own.
    EXPECT_EQ(list_records(paths_)->size(), 2u);
    // Clears the pair for the next phase, whose holder would otherwise share it with this one and
    // make the count of records three.
    std::filesystem::remove_all(paths_.state_session(holder.id));
  }
}

TEST_F(StartSession, AnArchiveInTheWayRollsTheReplacementBackAndKeepsThePredecessor) {
  SessionRecord old = test::placed_record(paths_, sandbox_.home(), "default", Phase::failed, 1, std::nullopt);
  test::write_placed_record(paths_, old);
  // This is the path the predecessor would be moved to. A directory already there makes the move
  // fail after the replacement has been set up, so the rollback has something to undo.
  const std::string archive = paths_.retired_sessions_dir() + "/" + old.id.to_string();
  ASSERT_TRUE(ensure_private_dir(archive));

  auto started = start_session(paths_, roots_, request());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(),
            cat("cannot retire superseded session ", old.id.to_string(), ": archive ", archive, " already exists"));
  auto listed = list_records(paths_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, old.id);
  EXPECT_EQ(entries(paths_.runtime_dir + "/sessions"), std::vector<std::string>{});
  // The rollback has to end the replacement's processes as well as remove its directories; their
  // disappearance may lag a little behind the returned error, hence the wait.
  EXPECT_TRUE(test::wait_until([&] { return test::sandbox_processes(sandbox_.state_dir()).empty(); }));
}

// Follows one directory through the three steps a start can take: moved aside, moved back when the
// replacement fails, and deleted when it succeeds. No record is needed, as the move takes the
// directory whole.
TEST(SupersededSession, MovesThePredecessorAsideAndBackAndDeletesTheArchive) {
  test::Sandbox sandbox;
  const Paths paths = Paths::discover().value();
  const Uuid id = Uuid::new_v4();
  ASSERT_TRUE(ensure_private_dir(paths.state_session(id)));
  test::write_file(paths.state_session(id) + "/worker.log", "evidence");

  auto archive = archive_superseded_session(paths, id);
  ASSERT_TRUE(archive) << archive.error().to_string();
  EXPECT_EQ(*archive, paths.state_dir + "/retired-sessions/" + id.to_string());
  EXPECT_FALSE(exists(paths.state_session(id)));
  ASSERT_TRUE(restore_superseded_session(paths, id, *archive));
  EXPECT_EQ(*read_text_file(paths.state_session(id) + "/worker.log"), "evidence");
  EXPECT_FALSE(exists(*archive));

  // The restore above already moved the archive back, so there is nothing left to rename. The
  // failure must name both paths, which is what someone needs to finish the move by hand.
  auto missing = restore_superseded_session(paths, id, *archive);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), cat("restore superseded session ", id.to_string(), " from ", *archive, " to ",
                                             paths.state_session(id), ": No such file or directory (os error 2)"));

  archive = archive_superseded_session(paths, id);
  ASSERT_TRUE(archive);
  ASSERT_TRUE(cleanup_superseded_archive(paths, *archive));
  EXPECT_FALSE(exists(*archive));
  EXPECT_TRUE(exists(paths.retired_sessions_dir()));
}

// The guard of a start whose worker has already exited: the record the
// worker left decides.
TEST(StartupRollback, AWorkerThatExitedIsJudgedByItsRecord) {
  // `change` gets the child's pid because that is known only after the spawn. `proven` says
  // whether the record shows that nothing can still be running, which decides between removing the
  // session's directories and keeping them.
  struct Case {
    std::string what;
    std::function<void(SessionRecord&, uint32_t pid)> change;
    bool proven;
  };
  // A record that names no process passes. One that names a worker must name this very pid and
  // show containment, by the flag or, without a flag, by a recorded exit; a false flag outweighs
  // the exit. With pid 500 spawned and 501 recorded, a true flag proves nothing about 500.
  const std::vector<Case> cases{
      {"no pids", [](SessionRecord&, uint32_t) {}, true},
      {"contained",
       [](SessionRecord& r, uint32_t pid) {
         r.worker_pid = pid;
         r.containment_empty = true;
       },
       true},
      {"exit, no flag",
       [](SessionRecord& r, uint32_t pid) {
         r.worker_pid = pid;
         r.exit = ExitInfo{0, {}, false, 1};
       },
       true},
      {"flag false",
       [](SessionRecord& r, uint32_t pid) {
         r.worker_pid = pid;
         r.exit = ExitInfo{0, {}, false, 1};
         r.containment_empty = false;
       },
       false},
      {"other worker",
       [](SessionRecord& r, uint32_t pid) {
         r.worker_pid = pid + 1;
         r.containment_empty = true;
       },
       false},
      {"workload only", [](SessionRecord& r, uint32_t) { r.workload_pid = 1; }, false},
  };
  test::Sandbox sandbox;
  const Paths paths = Paths::discover().value();
  const ProcessRoots roots;
  for (const auto& c : cases) {
    auto child = Child::spawn(SpawnPlan{"/bin/true", {}});
    ASSERT_TRUE(child);
    const uint32_t pid = static_cast<uint32_t>(child->pid());
    SessionRecord record = test::placed_record(paths, sandbox.home(), "default", Phase::starting, 1, std::nullopt);
    c.change(record, pid);
    test::write_placed_record(paths, record);
    ASSERT_TRUE(ensure_private_dir(paths.runtime_session(record.id)));
    // State Z means the child has exited but has not been waited for. Waiting for it here makes
    // sure that the guard meets a worker that is already dead, not one it could still signal.
    ASSERT_TRUE(test::wait_until([&] { return read_process_stat(pid).value().value_or(ProcStat{}).state == 'Z'; }));

    StartTransactionGuard guard(paths, roots, record.id);
    guard.track_child(std::move(*child));
    auto rolled = guard.rollback();
    // The guard is disarmed and gives up its child after a failed rollback too. Neither a second
    // call nor its destructor then tries again, and the state that was kept stays in place.
    EXPECT_FALSE(guard.armed());
    EXPECT_FALSE(guard.child());
    if (c.proven) {
      EXPECT_TRUE(rolled) << c.what << ": " << rolled.error().to_string();
      EXPECT_FALSE(exists(paths.state_session(record.id))) << c.what;
      EXPECT_FALSE(exists(paths.runtime_session(record.id))) << c.what;
    } else {
      ASSERT_FALSE(rolled) << c.what;
      EXPECT_EQ(rolled.error().to_string(),
                cat("worker ", pid,
                    " exited before independent containment cleanup and left no conclusive cleanup "
                    "record; startup containment for ",
                    record.id.to_string(), " could not be confirmed; preserved runtime and durable state"))
          << c.what;
      // Without proof, the record and the runtime directory are kept, as something of the session
      // may still run and they are what is left to find it by.
      EXPECT_TRUE(exists(paths.record(record.id))) << c.what;
      EXPECT_TRUE(exists(paths.runtime_session(record.id))) << c.what;
    }
    EXPECT_TRUE(guard.rollback()) << "a second rollback does nothing";
  }
}

TEST(StartupRollback, WithoutAWorkerRemovesWhatExistsAndADroppedGuardReportsItsFailure) {
  test::Sandbox sandbox;
  const Paths paths = Paths::discover().value();
  const ProcessRoots roots;
  const Uuid id = Uuid::new_v4();
  ASSERT_TRUE(ensure_private_dir(paths.state_session(id)));
  {
    StartTransactionGuard guard(paths, roots, id);
    EXPECT_TRUE(guard.rollback());  // the runtime directory never existed: no error
  }
  EXPECT_FALSE(exists(paths.state_session(id)));

  // A guard dropped while armed rolls back; its failure is one line.
  auto child = Child::spawn(SpawnPlan{"/bin/true", {}});
  ASSERT_TRUE(child);
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  // The record names the worker but has neither a containment flag nor an exit, so it is
  // inconclusive and the rollback is bound to fail.
  SessionRecord record = test::placed_record(paths, sandbox.home(), "default", Phase::starting, 1, pid);
  test::write_placed_record(paths, record);
  ASSERT_TRUE(child->wait());
  // The guard is declared inside the lambda so that its destructor runs while fd 2 is still
  // redirected. A destructor can return no error, so the printed line is the only trace of the
  // failure.
  const std::string err = captured_stderr([&] {
    StartTransactionGuard guard(paths, roots, record.id);
    guard.track_child(std::move(*child));
  });
  EXPECT_EQ(err, cat("vorsa: startup rollback for ", record.id.to_string(), " failed: worker ", pid,
                     " exited before independent containment cleanup and left no conclusive cleanup record; startup "
                     "containment for ",
                     record.id.to_string(), " could not be confirmed; preserved runtime and durable state\n"));
}

TEST(StartupRollback, AWorkerThatEndsOnTermIsSignalledAsAGroupAndJudgedByItsRecord) {
  test::Sandbox sandbox;
  const Paths paths = Paths::discover().value();
  const ProcessRoots roots;
  SessionRecord record = test::placed_record(paths, sandbox.home(), "default", Phase::starting, 1, std::nullopt);
  test::write_placed_record(paths, record);
  // The worker's group: a shell leading a new session, and its child.
  SpawnPlan plan{"/bin/sh", {"-c", "sleep 1000 & wait"}};
  // As leader of a new session the shell also leads a process group whose id is its own pid, so a
  // signal to that group reaches the sleep as well.
  plan.new_session = true;
  auto child = Child::spawn(plan);
  ASSERT_TRUE(child);
  const auto group = static_cast<uint32_t>(child->pid());
  ASSERT_TRUE(
      test::wait_until([&] { return walk_descendants(group, {}).value_or(std::vector<uint32_t>{}).size() == 1; }));
  // Exactly one descendant was awaited above, so `front` is the background child. Rolling back
  // sooner could hit the shell before it had forked.
  const uint32_t member = walk_descendants(group, {}).value().front();
  // The member is pinned before the rollback, because it is not our child and cannot be waited
  // for, and its bare pid could be reused once it has gone.
  auto pinned = PinnedProcess::pin(member).value();
  ASSERT_TRUE(pinned);

  StartTransactionGuard guard(paths, roots, record.id);
  guard.track_child(std::move(*child));
  // The record names no process, so once the worker has ended on the signal the rollback may
  // remove the state. Had only the shell been signalled, the sleep would live on and the wait
  // below would fail.
  EXPECT_TRUE(guard.rollback());
  EXPECT_TRUE(test::wait_until([&] { return pinned->exited().value_or(false); })) << "the group got SIGTERM";
  EXPECT_FALSE(exists(paths.state_session(record.id)));
}

TEST(WorkerReaper, ReapsWhatItIsSentAndReportsAWorkerItCannotWaitFor) {
  auto [sender, receiver] = make_reaper_channel();
  auto runs = Child::spawn(SpawnPlan{"/bin/sleep", {"1000"}});
  auto gone = Child::spawn(SpawnPlan{"/bin/true", {}});
  ASSERT_TRUE(runs && gone);
  // The pids are copied now because both handles are moved into the channel below.
  const pid_t runs_pid = runs->pid(), gone_pid = gone->pid();
  // Reaped behind the handle's back: its wait fails.
  ASSERT_EQ(::waitpid(gone_pid, nullptr, 0), gone_pid);
  // A false result means that the channel took the child. Both are sent before the loop runs, so
  // they wait in the channel until the thread picks them up.
  ASSERT_FALSE(sender.send(std::move(*runs)));
  ASSERT_FALSE(sender.send(std::move(*gone)));

  // Written by the loop's thread and read only after the join, so it needs no lock.
  std::string err;
  std::thread loop(
      [&, rx = std::move(receiver)]() mutable { err = captured_stderr([&] { worker_reaper_loop(std::move(rx)); }); });
  ASSERT_EQ(::kill(runs_pid, SIGKILL), 0);
  EXPECT_TRUE(test::wait_until([&] { return !exists(cat("/proc/", runs_pid)); })) << "reaped";
  { ReaperSender closing = std::move(sender); }  // no sender left: the loop ends
  loop.join();
  // The whole output is compared, so it also shows that the worker ended by SIGKILL was reaped
  // without a message: only a failed wait is reported.
  EXPECT_EQ(err, cat("vorsa: wait for worker ", gone_pid, " failed: No child processes (os error 10)\n"));
}

TEST(WorkerReaper, AHandOffToAReaperThatHasEndedStartsAnother) {
  WorkerReaperRegistry registry;
  {
    // Leaves the registry with a sender whose receiver is destroyed at the end of this block. The
    // lock ends there too, before the hand-off needs the registry.
    auto [sender, receiver] = make_reaper_channel();
    MutexLock lock(registry.mu);
    registry.sender.emplace(std::move(sender));
  }  // the receiver is gone: as if its thread had ended
  auto child = Child::spawn(SpawnPlan{"/bin/true", {}});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  // The hand-off takes the child out of the optional only when it succeeds, so an empty `handle`
  // afterwards shows that ownership has passed to the reaper.
  std::optional<Child> handle(std::move(*child));
  ASSERT_TRUE(hand_off_worker(registry, handle));
  EXPECT_FALSE(handle);
  EXPECT_TRUE(test::wait_until([&] { return !exists(cat("/proc/", pid)); })) << "reaped by the new reaper";
  // The sender is shared with the hand-off and is touched only under `mu`. Dropping it closes the
  // channel, and a reaper loop returns once no sender is left.
  MutexLock lock(registry.mu);
  registry.sender.reset();  // ends that reaper
}

}  // namespace
}  // namespace vorsa
