/*
 * Builds session records and the files around them, and starts processes that can stand for a
 * session's worker or workload. placed_record() only fills in a record; write_placed_record() puts
 * it on disk, and PlacedSessionsTest::add() does both. The identity files go through
 * write_identity(), which reads the start time of the process at the given pid, so that process
 * must exist first. A failed ASSERT in these helpers marks the test as failed but returns only
 * from the helper, so the caller goes on.
 */
#include "support/session_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/json.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"

namespace vorsa::test {

SessionRecord placed_record(const Paths& paths, const std::string& workspace, const std::string& tag, Phase phase,
                            uint64_t created_at_ms, std::optional<uint32_t> worker_pid, Uuid id) {
  SessionRecord r;
  r.id = id;
  r.workspace = workspace;
  r.tag = tag;
  r.engine = "shell";
  r.command = {"sh"};
  r.cwd = workspace;
  r.created_at_ms = created_at_ms;
  r.updated_at_ms = created_at_ms;
  r.phase = phase;
  r.worker_pid = worker_pid;
  r.socket_path = paths.socket(id);
  r.history_path = paths.state_session(id) + "/history.bin";
  return r;
}

void write_placed_record(const Paths& paths, const SessionRecord& record) {
  auto value = to_json_value(record);
  ASSERT_TRUE(value) << value.error().to_string();
  auto written = atomic_write_json(paths.record(record.id), *value);
  ASSERT_TRUE(written) << written.error().to_string();
}

uint32_t gone_pid() {
  Child child = Child::fork([] { return 0; });
  // Read before wait(), which resets the Child's pid to -1.
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  EXPECT_TRUE(child.wait());
  return pid;
}

std::string place_temporary(const std::string& dir, std::string_view target, uint32_t pid, std::chrono::seconds age) {
  static unsigned counter = 0;
  // The counter keeps names apart for the same target and pid: the first call, for session.json
  // with pid 42, gives .session.json.42.0.tmp, and the next call gets the number 1.
  const std::string path = cat(dir, "/.", target, ".", pid, ".", counter++, ".tmp");
  EXPECT_TRUE(ensure_private_dir(dir));
  write_file(path, "half of it");
  if (age.count() > 0) {
    timespec then{};
    EXPECT_EQ(::clock_gettime(CLOCK_REALTIME, &then), 0);
    then.tv_sec -= age.count();
    const timespec times[2] = {then, then};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  return path;
}

namespace {

void write_identity(const Paths& paths, const Uuid& id, std::string_view file, pid_t pid, uint64_t skew) {
  auto start = process_start_time_ticks(pid);
  auto boot = linux_boot_id();
  ASSERT_TRUE(start && boot);
  // A pid can be reused, so the start time and boot id go with it. A real start of 5000 with a
  // skew of 1 is written as 5001, which no longer matches the process.
  const ProcessIdentity identity{static_cast<uint32_t>(pid), *start + skew, *boot};
  ASSERT_TRUE(ensure_private_dir(paths.state_session(id)));
  auto written = atomic_write_bytes(cat(paths.state_session(id), "/", file), encode_process_identity(identity));
  ASSERT_TRUE(written) << written.error().to_string();
}

}  // namespace

void write_worker_identity(const Paths& paths, const Uuid& id, pid_t pid, uint64_t skew) {
  write_identity(paths, id, kWorkerIdentityFile, pid, skew);
}

void write_workload_identity(const Paths& paths, const Uuid& id, pid_t pid, uint64_t skew) {
  write_identity(paths, id, kWorkloadIdentityFile, pid, skew);
}

Child stand_in_worker(const Paths& paths, SessionRecord& record, const std::vector<std::string>& argv) {
  Child child = Child::spawn(argv);
  record.worker_pid = static_cast<uint32_t>(child.pid());
  write_worker_identity(paths, record.id, child.pid());
  return child;
}

Child identity_carrier(const Uuid& id) {
  const std::string entry = "VORSA_SESSION_ID=" + id.to_string();
  Child child = Child::spawn({"env", entry, "sleep", "1000"});
  const std::string environ_path = cat("/proc/", child.pid(), "/environ");
  // Until `env` has replaced itself with sleep, /proc does not show the new variable. A failed
  // read counts as empty text and is tried again.
  EXPECT_TRUE(wait_until([&] { return read_text_file(environ_path).value_or("").find(entry) != std::string::npos; }));
  return child;
}

void PlacedSessionsTest::SetUp() {
  // The sandbox_ member is constructed before SetUp() runs, so its environment is already in place
  // here.
  auto p = Paths::discover();
  ASSERT_TRUE(p) << p.error().to_string();
  paths_ = *p;
}

SessionRecord PlacedSessionsTest::add(Phase phase, std::optional<uint32_t> worker_pid, const std::string& tag) {
  // clock_ starts at 1000, so the first record is created at 1001 and the next at 1002.
  SessionRecord r = placed_record(paths_, workspace(), tag, phase, ++clock_, worker_pid);
  save(r);
  return r;
}

std::optional<SessionRecord> PlacedSessionsTest::reread(const SessionRecord& r) const {
  auto got = read_record(paths_.record(r.id));
  if (!got) return std::nullopt;
  return *got;
}

uint32_t PlacedSessionsTest::self() { return static_cast<uint32_t>(::getpid()); }

}  // namespace vorsa::test
