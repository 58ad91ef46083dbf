/*
 * Checks how a recorded pid is tied to a real process by pid, start time in clock ticks and boot
 * id together. The fixture gives each test a session directory and an in-memory record. Tests
 * start real child processes, write identity files into that directory, and then ask the record
 * whether its worker or workload lives or send a signal through it. The code under test finds the
 * directory through the record's history_path, so that must be set first. Further tests cover
 * publishing the identity ahead of the record, and decoding it.
 */
#include "lib/session/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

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

// Failures become marker strings, so a comparison prints what went wrong instead of ending the
// test. Whatever the reason an open fails, the result is "<missing>".
std::string read_file(const std::string& path) {
  auto fd = open_file(path, O_RDONLY);
  return fd ? read_to_end(fd->get()).value_or("<unreadable>") : "<missing>";
}

// With WNOHANG, waitpid returns 0 only while the child exists and has not ended. If it has ended,
// this call reaps it and uses up its exit status.
bool still_running(const Child& c) {
  int status;
  return ::waitpid(c.pid(), &status, WNOHANG) == 0;
}

// A session directory in the sandbox whose record names `pid` as its worker.
class WorkerIdentity : public ::testing::Test {
 protected:
  // worker_pid and workload_pid stay unset, so each test chooses what the record claims. The phase
  // starts as running, so worker_finished() stays false until a test moves it on.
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
    // The results are dereferenced unchecked, so the pid must still be taken, by a running process
    // or by one not yet reaped.
    return {static_cast<uint32_t>(pid), *process_start_time_ticks(pid), *linux_boot_id()};
  }
  void record_identity(const ProcessIdentity& id) { write_file(identity_path(), encode_process_identity(id)); }
  // Folds success and refusal into one string to compare. "<ok>" does not prove delivery, since a
  // worker that is already gone gives it too; tests that care also look at the child.
  std::string signal_error(int sig) {
    auto s = signal_recorded_worker(record_, sig);
    return s ? std::string("<ok>") : s.error().to_string();
  }

  // A new fixture object is made for each test, so no identity file carries over from one to the
  // next.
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
  // An ended phase is not enough: the worker must also be gone before it counts as finished.
  EXPECT_FALSE(record_.worker_finished());

  // Signal 0 proves everything and delivers nothing.
  EXPECT_EQ(signal_error(0), "<ok>");
  EXPECT_TRUE(still_running(worker));
  EXPECT_EQ(signal_error(SIGTERM), "<ok>");
  // sleep leaves SIGTERM at its default action, so a status of "killed by SIGTERM" shows that the
  // signal reached this very process.
  auto status = worker.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST_F(WorkerIdentity, DeadWorkerIsGoneAndSignallingItSucceeds) {
  Child worker = Child::spawn({"sleep", "1000"});
  const pid_t pid = worker.pid();
  // Recorded before the kill, because the start time can no longer be read once the child is
  // reaped.
  record_identity(identity_of(pid));
  worker.kill(SIGKILL);
  // Reaping frees the pid, so the checks below meet a pid that names nothing rather than an exited
  // child still holding it.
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
  // SIGKILL cannot be caught or ignored, so a stranger that still runs afterwards was sent
  // nothing.
  EXPECT_EQ(signal_error(SIGKILL), cat("worker pid ", recorded.pid, " for session ", record_.id.to_string(),
                                       " has been reused (recorded start ", current - 1, ", current start ", current,
                                       "); refusing to signal"));
  EXPECT_TRUE(still_running(stranger));
}

TEST_F(WorkerIdentity, OtherBootIsNeverSignalled) {
  Child stranger = Child::spawn({"sleep", "1000"});
  ProcessIdentity recorded = identity_of(stranger.pid());
  // Pid and start time still match, so the boot id alone must cause the refusal. Start ticks count
  // from boot, so the same pair can turn up again after a restart.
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
  // One child serves all cases, as none may signal it. A signal that got through would show under
  // the name of its case.
  Child worker = Child::spawn({"sleep", "1000"});
  const uint32_t pid = static_cast<uint32_t>(worker.pid());
  record_.worker_pid = pid;
  const std::string id = record_.id.to_string();
  // Used when the file cannot be opened; the system's reason follows the colon. The next message
  // is for a file that is there but has the wrong owner or type, and it gives no reason.
  const std::string no_trust =
      cat("session ", id, " has no trustworthy recorded worker identity; refusing to signal pid ", pid, ": ");
  const std::string untrusted =
      cat("session ", id, " has an untrusted worker identity file; refusing to signal pid ", pid);
  // Correct content, so the link and owner cases are refused for what the file is and not for what
  // it says.
  const std::string valid = encode_process_identity(identity_of(worker.pid()));

  // A failed ASSERT inside prepare returns from that lambda only; the loop still goes on to the
  // expectations.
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
         // Giving a file to another user needs CAP_CHOWN on Linux, so this case expects a
         // privileged run.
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
         // The boot id is wrong here as well, yet the message speaks of the pid: the pid is
         // compared first.
         record_identity({pid + 1, 5, "b"});
       },
       cat("session ", id, " recorded worker pid ", pid, ", but its identity belongs to pid ", pid + 1,
           "; refusing to signal")},
  };
  for (const auto& c : cases) {
    // Removes a file, link, fifo or directory alike, and a path that is not there is no error,
    // which the first case relies on.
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
  // 2147483648 would turn negative if narrowed to a 32-bit pid_t, so the range has to be tested on
  // the wide value.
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
    // 4294967295 as a 32-bit pid_t is -1, which kill() takes as every process the caller may
    // signal. The identity written below matches in pid and boot, so only the range check can stop
    // the call.
    record_.worker_pid = pid;
    record_identity({pid, 1, *linux_boot_id()});
    EXPECT_FALSE(record_.worker_alive()) << pid;
    EXPECT_EQ(signal_error(SIGTERM), "<ok>") << pid;
  }
  // The state directory is derived from history_path, and "/" yields none. A worker pid has to be
  // set to get this far, since without one the call succeeds at once.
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
  // The child exits in its own time. Waiting for state 'Z' makes sure that the checks see an
  // exited but unreaped process and not one still running.
  ASSERT_TRUE(test::wait_until([&] {
    auto st = read_process_stat(pid);
    return st && *st && (*st)->state == 'Z';
  }));
  record_.worker_pid = static_cast<uint32_t>(pid);
  // The start time can still be read before the reap, so the identity matches in full and only the
  // process state makes the worker not alive.
  record_identity(identity_of(pid));
  EXPECT_EQ(::kill(pid, 0), 0);  // the pid still names it
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(record_.worker_alive());
  // The phase is still running, so a worker that is gone is not yet a finished one.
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
  // This value does name the current process, so the file name alone prevents publication.
  EXPECT_TRUE(persist_worker_identity_once(dir_ + "/other.json", value));
  EXPECT_FALSE(std::filesystem::exists(identity_path()));

  // Writing the record publishes the identity as a side effect; no separate call is made.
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
  // The kept content names pid 1, not this process: an existing file is left alone whatever it
  // says.
  ASSERT_TRUE(persist_worker_identity_once(record_path, value));
  EXPECT_EQ(read_file(identity_path()), "{\"pid\":1,\"start_time_ticks\":2,\"boot_id\":\"kept\"}\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);  // session.json and the identity

  // Our own record and identity: the test process is a live, provable worker.
  std::filesystem::remove(identity_path());
  // Publication works again once the file is gone, so "once" depends on the file and not on
  // anything remembered in the process.
  ASSERT_TRUE(persist_worker_identity_once(record_path, value));
  record_.worker_pid = static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(record_.worker_alive());
  // This is the stronger check: a missing identity would also count as alive, but signalling needs
  // the proof.
  EXPECT_EQ(signal_error(0), "<ok>");
}

TEST_F(WorkerIdentity, FailedPublicationLeavesTheRecordUnwritten) {
  const std::string record_path = dir_ + "/session.json";
  write_file(record_path, "old");
  // The identity's temporary name takes the next counter value; occupy it.
  const std::string blocker = cat(dir_, "/.worker.identity.json.", ::getpid(), ".", next_temp_counter() + 1, ".tmp");
  // Reading the counter uses up a value: if the call returned 7, the identity's temporary file
  // gets 8, hence the + 1 in the name.
  write_file(blocker, "someone else's");
  auto r = write_record_json(record_path, nlohmann::json{{"worker_pid", ::getpid()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), cat("create ", blocker, ": File exists (os error 17)"));
  // The identity goes first and its failure ends the write, so no record names a worker whose
  // identity could not be published.
  EXPECT_EQ(read_file(record_path), "old");
  // Cleaning up after the failure must not delete a temporary file that this write did not create.
  EXPECT_EQ(read_file(blocker), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(identity_path()));
}

TEST(ProcessIdentityFile, DecodingRules) {
  // Accepted input is encoded again, so every accepted spelling is compared in one fixed field
  // order; otherwise the parse or decode error is returned.
  auto decode = [](std::string_view text) -> std::string {
    auto v = json::parse(text);
    if (!v) return v.error().to_string();
    auto id = decode_process_identity(*v);
    return id ? encode_process_identity(*id) : id.error().to_string();
  };
  // Field order is free and the unknown field "x" is ignored.
  EXPECT_EQ(decode(R"( {"boot_id":"b","x":[1],"start_time_ticks":2,"pid":1} )"),
            "{\"pid\":1,\"start_time_ticks\":2,\"boot_id\":\"b\"}\n");
  // An array is read by position: pid, start time, boot id.
  EXPECT_EQ(decode(R"([1,2,"b"])"), "{\"pid\":1,\"start_time_ticks\":2,\"boot_id\":\"b\"}\n");
  EXPECT_EQ(decode(R"([1,2])"), "invalid length 2, expected struct ProcessIdentity with 3 elements at line 1 column 5");
  // Column 14 is the closing quote of the second "pid" key, so the repeat is refused before its
  // value is read.
  EXPECT_EQ(decode(R"({"pid":1,"pid":1,"start_time_ticks":2,"boot_id":"b"})"),
            "duplicate field `pid` at line 1 column 14");
  EXPECT_EQ(decode(R"("x")"), "invalid type: string \"x\", expected struct ProcessIdentity at line 1 column 3");
  // 4294967296 is 2^32, one more than a u32 holds. Seven characters come before the ten digits, so
  // the number ends at column 17.
  EXPECT_EQ(decode(R"({"pid":4294967296,"start_time_ticks":2,"boot_id":"b"})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 17");
  // A missing field is known only when the object closes, so the column is that of the closing
  // brace.
  EXPECT_EQ(decode(R"({"pid":1,"boot_id":"b"})"), "missing field `start_time_ticks` at line 1 column 23");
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
  // fork returns before the child has called setsid(). Until its session equals its pid, the
  // workload would look like a process that leads no session.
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
  // Sets both the pid and its identity file, because a worker's start time is used as a bound only
  // when its identity is proven.
  const auto as_worker = [&](pid_t pid) {
    record_.worker_pid = static_cast<uint32_t>(pid);
    record_identity(identity_of(pid));
  };
  as_worker(::getpid());
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::runs);  // started after its worker
  // The plain process started at a later tick than the workload, so it cannot be the worker that
  // launched it.
  as_worker(plain.pid());
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::other);  // started before it
  // Drops the worker so that the checks below depend on the workload's own identity file.
  record_.worker_pid.reset();

  // Its identity.
  ProcessIdentity identity = identity_of(workload.pid());
  write_file(workload_identity, encode_process_identity(identity));
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::runs);
  ProcessIdentity later = identity;
  // One tick is enough: the start time must match exactly, with no tolerance.
  later.start_time_ticks += 1;
  write_file(workload_identity, encode_process_identity(later));
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::other);
  ProcessIdentity other_boot = identity;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  write_file(workload_identity, encode_process_identity(other_boot));
  EXPECT_EQ(as_workload(workload.pid()), RecordedWorkload::other);
  // Restores the true identity, so that "gone" below comes from the state of the process and not
  // from a mismatch.
  write_file(workload_identity, encode_process_identity(identity));

  // Exited: not reaped yet, then reaped.
  const pid_t pid = workload.pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // process_alive() turns false at exit without reaping, so the first check below meets the
  // unreaped child and the second a free pid.
  ASSERT_TRUE(test::wait_until([&] { return !process_alive(pid); }));
  EXPECT_EQ(as_workload(pid), RecordedWorkload::gone);
  ASSERT_TRUE(workload.wait());
  EXPECT_EQ(as_workload(pid), RecordedWorkload::gone);

  // Handed to another process.
  std::string why;
  // Possible only after the reap, which freed the pid. The identity file still describes the old
  // workload, so the newcomer has the right pid but another start time.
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
  // The file now describes a different pid than the record names, so its start time says nothing
  // about this worker.
  other_pid.pid += 1;
  record_identity(other_pid);
  EXPECT_EQ(recorded_worker_start_ticks(record_), std::nullopt);
}

}  // namespace
}  // namespace vorsa
