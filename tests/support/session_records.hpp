// Session records crafted for tests, placed in the sandbox's registry as
// the system places them, and the worker processes they name.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "support/sandbox.hpp"

namespace vorsa::test {

// A `shell` session of `workspace` and `tag` whose id, socket path and
// history path are those of its own directories under `paths`.
SessionRecord placed_record(const Paths& paths, const std::string& workspace, const std::string& tag, Phase phase,
                            uint64_t created_at_ms, std::optional<uint32_t> worker_pid, Uuid id = Uuid::new_v4());

// Writes the record's session.json; a failure fails the running test.
void write_placed_record(const Paths& paths, const SessionRecord& record);

// The pid of a child that has already ended and been reaped: a recorded
// worker that is proved gone.
uint32_t gone_pid();

// What a writer killed mid-write leaves of an atomic write of `target` in
// `dir`: its temporary file ".{target}.{pid}.{counter}.tmp" with a few
// bytes in it, its times set `age` into the past. Its path.
std::string place_temporary(const std::string& dir, std::string_view target, uint32_t pid,
                            std::chrono::seconds age = std::chrono::seconds(0));

// Publishes worker.identity.json for session `id` naming `pid`, with its
// start time shifted by `skew` ticks (non-zero: an identity that disproves
// the process now at that pid).
void write_worker_identity(const Paths& paths, const Uuid& id, pid_t pid, uint64_t skew = 0);
// The same for workload.identity.json.
void write_workload_identity(const Paths& paths, const Uuid& id, pid_t pid, uint64_t skew = 0);

// A stand-in for the worker of `record`: a process running `argv`, whose
// identity is published as the record's worker and whose pid is set as
// `worker_pid` (the record itself is not written).
Child stand_in_worker(const Paths& paths, SessionRecord& record,
                      const std::vector<std::string>& argv = {"sleep", "1000"});

// A process that carries session `id`'s identity in its environment, as
// every process of its workload does; returned once /proc shows it.
Child identity_carrier(const Uuid& id);

// A sandbox whose registry the test fills with crafted records.
class PlacedSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string workspace() const { return sandbox_.home(); }
  // A record of the registry, newer than every one before it.
  SessionRecord add(Phase phase, std::optional<uint32_t> worker_pid, const std::string& tag = "default");
  void save(const SessionRecord& r) { write_placed_record(paths_, r); }
  // The record as it is on disk now; none when it cannot be read (removed).
  std::optional<SessionRecord> reread(const SessionRecord& r) const;
  // This test process as a worker: alive, and no identity file contradicts it.
  static uint32_t self();

  Sandbox sandbox_;
  Paths paths_;
  uint64_t clock_ = 1000;
};

}  // namespace vorsa::test
