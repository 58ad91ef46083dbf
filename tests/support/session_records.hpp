// Session records crafted for tests, placed in the sandbox's registry as
// the system places them, and the worker processes they name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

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

}  // namespace vorsa::test
