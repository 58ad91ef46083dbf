// The worker's accept loop: the main thread's work for the rest of the
// session once the start-up has committed it.
//
// It polls the listener every 500 ms, hands each connection to a thread
// "vorsa-client" of its own (at most 128 served at once; more are shut down
// and closed without a frame), survives resource shortages (ENOMEM, ENFILE,
// EMFILE, ENOBUFS) with a backoff of 25, 50, ... 800, then 1000 ms, and on
// every idle wake-up checks that `control.sock` still is the socket it
// listens on. When the path was removed or replaced, it recovers: having
// proven from the durable record that it still is the session's worker, it
// re-creates the runtime directory, takes `worker.lock` again if that was
// removed or replaced too, and binds a fresh socket.
//
// Once the session's end has begun (the final record is written and the
// lifecycle is about to remove the socket and the runtime directory), no
// recovery runs: re-creating what the end removes would leave a socket and
// a directory behind a worker that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/fd.hpp"
#include "worker/control_socket.hpp"

namespace vorsa {

inline constexpr uint64_t kMaxLiveConnections = 128;

// What the loop needs from the session; in the worker it comes from the
// shared runtime.
struct AcceptLoopContext {
  Paths paths;
  std::string socket_path;
  std::string record_path;
  std::string runtime_session_dir;
  // Connections being served, shared with the connection threads.
  std::atomic<uint64_t>* live_connections = nullptr;
  // True once the end of the session has begun removing the socket and the
  // runtime directory.
  std::function<bool()> session_ending;
  // The body of a connection thread: serves one accepted connection (and
  // reports its failure). The permit is released after it returns.
  std::function<void(UniqueFd)> serve;
};

// The listener and lock handed over by the start-up.
struct ControlEndpoint {
  UniqueFd listener;
  FileIdentity socket_identity;
  std::optional<FileLock> lock;
  FileIdentity lock_identity;
};

// Runs until a fatal poll or accept failure: "accept control connection"
// over the system error. The endpoint (and with it worker.lock) is released
// when this returns.
Error run_accept_loop(const AcceptLoopContext& context, ControlEndpoint endpoint);

struct RecoveredEndpoint {
  FileIdentity socket_identity;
  UniqueFd listener;
  std::optional<FileLock> new_lock;  // only when worker.lock was taken again
  FileIdentity lock_identity;
};

// Rebinds `control.sock` after proving this process is the session's
// worker; see the header comment. Errors: "read durable record for
// recovery", "durable record does not identify this worker", "validate
// durable worker identity", "reacquire recovered worker lock", "inspect
// control socket path for recovery", "remove displaced control socket",
// "refusing to replace untrusted control socket path {path}", "rebind
// {path}", "secure recovered control socket", "session is ending", and those
// of the identity checks.
Result<RecoveredEndpoint> recover_control_socket(const AcceptLoopContext& context, const FileIdentity& lock_identity);

}  // namespace vorsa
