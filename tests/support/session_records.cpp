#include "support/session_records.hpp"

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

void write_worker_identity(const Paths& paths, const Uuid& id, pid_t pid, uint64_t skew) {
  auto start = process_start_time_ticks(pid);
  auto boot = linux_boot_id();
  ASSERT_TRUE(start && boot);
  const ProcessIdentity identity{static_cast<uint32_t>(pid), *start + skew, *boot};
  ASSERT_TRUE(ensure_private_dir(paths.state_session(id)));
  auto written =
      atomic_write_bytes(cat(paths.state_session(id), "/", kWorkerIdentityFile), encode_process_identity(identity));
  ASSERT_TRUE(written) << written.error().to_string();
}

}  // namespace vorsa::test
