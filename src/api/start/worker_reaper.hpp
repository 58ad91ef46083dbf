// The reaper of the workers a client started.
//
// The starting client is its workers' parent. Once a start has seen its
// worker ready, it hands the worker's process handle to one background
// thread, "vorsa-worker-reaper", which collects the worker's exit status
// whenever it ends while the client still runs: a worker never lingers as
// a zombie of a long-lived client (a program that starts many sessions).
//
// The thread is started by the first hand-off of the process and shared by
// the later ones; it is fed through an unbounded channel whose only sending
// end the registry keeps for the life of the process, so it normally lives
// as long as the process. A hand-off that finds the thread gone (its
// receiving end dropped) starts a new one and sends again. The thread
// blocks on the channel while it watches nothing and polls its workers
// every 100 ms otherwise; a handle is owned by exactly one side at a time
// (the start, the channel, or the thread).
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

inline constexpr std::chrono::milliseconds kReaperPollInterval{100};

// The channel of workers' handles to the reaper.
using ReaperSender = ChannelSender<Child>;
using ReaperReceiver = ChannelReceiver<Child>;
inline std::pair<ReaperSender, ReaperReceiver> make_reaper_channel() { return make_channel<Child>(); }

// The reaper thread's body: watches every handle it receives, reaping each
// worker once it has exited; a worker whose wait fails is reported as
// "vorsa: wait for worker {pid} failed: {error}" on standard error and
// forgotten. Returns once no sending end is left, releasing the handles it
// still holds without waiting for them.
void worker_reaper_loop(ReaperReceiver receiver);

// The process-wide registry around the sending end of the current reaper.
struct WorkerReaperRegistry {
  Mutex mu;
  std::optional<ReaperSender> sender VORSA_GUARDED_BY(mu);  // none until the first hand-off

  // The registry of this process; it is never destroyed, so the reaper
  // outlives every hand-off.
  static WorkerReaperRegistry& process();
};

// Moves `*child` to the registry's reaper, starting one first when there is
// none, or when the current one has ended (then the handle is sent once
// more). On failure the handle is back in `child`. Failures: "spawn worker
// reaper" over the system error; "worker reaper exited before accepting
// worker {pid}".
Status hand_off_worker(WorkerReaperRegistry& registry, std::optional<Child>& child);

}  // namespace vorsa
