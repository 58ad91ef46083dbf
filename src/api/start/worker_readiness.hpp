// How a starting client learns that its worker is ready: the worker has
// committed phase `running` (or has already gone on to `exiting` or
// `exited`), its control socket exists, and it answers a ping with protocol
// version 1, the ping's own request id, `pong` true and this session's id.
//
// The wait reads session.json once per pass and sleeps between passes on
// the worker's pidfd, so an exit ends the sleep at once. The sleep is an
// eighth of the time since the spawn, at least 1 ms and at most 25 ms: a
// worker that is ready 10 ms after its spawn is seen about a millisecond
// later instead of at the next 25 ms tick, and a slow start (a limited
// session waiting for its scope) is read no more often than every 25 ms.
// Watching the session's directories with inotify would wake the wait
// sooner still, but tearing an inotify instance with watches down (on
// close, or at exit) waits for a kernel grace period of about 10 ms: more
// than the wake-up saves, on every start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

class SignalHold;

inline constexpr std::chrono::milliseconds kReadinessPass{25};  // the longest sleep between passes
inline constexpr std::chrono::milliseconds kShortestReadinessPass{1};
inline constexpr std::chrono::milliseconds kReadinessProbeBound{100};
inline constexpr size_t kWorkerLogTail = 16384;

// The readiness wait of a start: the ready record (read again after the
// ping), or "worker did not become ready within {timeout_ms} ms", "read
// worker startup record" over the reader's error, "worker startup failed:
// {error}" ("unknown error" when the record has none), the errors of a
// wrong answer to the ping (see probe_worker_ready in the .cpp), the exit
// poll's I/O error, "worker exited during startup: {status}" (status as
// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)"), over
// why the worker failed when its worker.log tells it: the chain of the
// last fatal report the worker wrote there (only the last kWorkerLogTail
// bytes of the log are read).
// `spawned` is when the worker was spawned (the time-out runs from there).
// A worker that exited before it was seen ready counts as started when it
// exited with status 0 after recording the workload's exit and an empty
// containment: the record is then the result. A signal of `cancel` (may
// be null) caught at the start of a pass ends the wait with its error
// (SignalHold::check).
Result<SessionRecord> wait_for_worker_ready(const Paths& paths, const Uuid& id, Child& worker, uint64_t timeout_ms,
                                            Deadline::Clock::time_point spawned, SignalHold* cancel);

}  // namespace vorsa
