#include "support/session_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "lib/base/json.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/process_identity.hpp"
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
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  EXPECT_TRUE(child.wait());
  return pid;
}

std::string place_temporary(const std::string& dir, std::string_view target, uint32_t pid, std::chrono::seconds age) {
  static unsigned counter = 0;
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

}  // namespace vorsa::test
