// The worker's one shared runtime: the in-memory session record and the
// live handles of the session (terminal master, workload, containment
// cgroup, output hub, attached clients), and the operations that change
// them. Every service thread, control connection and attach stream holds a
// shared reference to it.
//
// Its locked state is private, behind the operations below. Lock order
// (locks nest only this way):
//   clients -> pty_master -> hub's mutex   (apply_size under clients)
//   clients -> workload                    (signal_from_client)
//   clients -> hub's mutex                 (attach registration)
//   registry.lock (file) -> record -> record_persistence_error
//   kill_lock -> cgroup
//   input -> pty_master                    (send, only to take the terminal)
//   input -> entered input                 (send records what it wrote)
// `send` takes workload and then input one after the other, never both, and
// waits for a workload that does not read holding only input.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"
#include "lib/process/cgroup.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "screen/screen_tracker.hpp"
#include "worker/entered_input.hpp"
#include "worker/output_hub.hpp"

namespace vorsa {

struct WorkloadState {
  int32_t pid = 0;  // also its process-group id
  bool running = true;
};

struct AttachedClient {
  uint64_t activity = 0;
  std::optional<TerminalSize> geometry;
};

struct AttachedClients {
  std::unordered_map<uint64_t, AttachedClient> entries;
  uint64_t next_client_id = 1;
  uint64_t activity_seq = 0;
  uint16_t applied_rows = 24;
  uint16_t applied_cols = 80;
};

// The durable JSON writer of session.json.
Status write_session_record(const std::string& path, const SessionRecord& record);

// Ends the process at once with _exit: no static destructor runs under the
// threads that are still live.
[[noreturn]] void exit_immediately(int status);

// What the runtime calls out to, fixed when it is built. The worker uses
// the defaults; tests and the benchmark put their own in.
struct WorkerHooks {
  // The writer of session.json.
  std::function<Status(const std::string& path, const SessionRecord& record)> write_record = write_session_record;
  // The end of the process, the lifecycle's last step.
  std::function<void(int status)> exit_process = exit_immediately;
  // The bound on one input write to a workload that does not read it.
  std::chrono::milliseconds input_write_timeout = kInputWriteTimeout;
  // Polled by the history-flush thread before each round: true ends it.
  std::function<bool()> stop = [] { return false; };
};

// A client registered by `attach`: its entry in the clients table and its
// hub subscription.
struct AttachRegistration {
  uint64_t client_id = 0;
  Subscription subscription;
};

class WorkerRuntime {
 public:
  struct Parts {
    Paths paths;
    SessionRecord record;
    std::unique_ptr<OutputHub> hub;
    UniqueFd pty_master;
    int32_t workload_pid = 0;
    std::optional<Cgroup> cgroup;
    uint16_t rows = 24;  // the size the terminal was opened with
    uint16_t cols = 80;
  };
  explicit WorkerRuntime(Parts parts, WorkerHooks hooks = {});
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;

  const Paths paths;
  const std::string record_path;
  const std::string runtime_session_dir;
  const std::string socket_path;
  const std::unique_ptr<OutputHub> hub;
  const WorkerHooks hooks;

  std::atomic<uint64_t> live_connections{0};
  // Connections served to their end.
  std::atomic<uint64_t> connections_served{0};
  std::atomic<uint64_t> last_output_ms{0};
  // Set by the end of the session before it removes the control socket and
  // the runtime directory; from then on socket recovery must not re-create
  // them. The final phase alone cannot say this: a session whose containment
  // is not yet proved empty records `failed` and keeps serving.
  std::atomic<bool> session_ending{false};

  // ---- the record
  SessionRecord record();
  // Whether a change may rewrite a record that is already final.
  enum class RecordWrite { always, unless_finished };
  // Applies `change` to a copy, stamps updated_at_ms, writes it; on success
  // the copy becomes the record. A failure is kept for status. With
  // `unless_finished`, a final record is left as it is and returned.
  Result<SessionRecord> update_record(const std::function<void(SessionRecord&)>& change,
                                      RecordWrite when = RecordWrite::always);
  // The time of the last output, unless the record is already final: a
  // finished session's record is not rewritten behind its final write.
  Status record_activity(uint64_t activity_ms);
  Result<SessionRecord> report_state(std::string_view state);
  Result<SessionRecord> rename(std::string_view workspace, std::string_view tag);
  std::optional<std::string> last_record_persistence_error();

  // ---- the terminal
  // Keyboard input; waits at most hooks.input_write_timeout for a workload
  // that does not read it.
  Status send(std::string_view bytes);
  // Terminal size, following the most recently active client with a size.
  Status resize(uint16_t rows, uint16_t cols);
  // Closes the runtime's terminal master (the lifecycle, once the terminal
  // has closed or failed); input, resizes and status then say so.
  void close_terminal();
  // The terminal's foreground program while the terminal is open.
  std::optional<std::string> foreground_command();

  // ---- the record of entered lines (entered_input.hpp)
  // The record as it stands; none for a session whose engine keeps none.
  std::optional<EnteredLines> entered_lines();
  // Writes the record's file if it changed; `at_end` the session's last
  // write. Does nothing for a session that keeps no record.
  Status persist_entered_lines(bool at_end);

  // ---- attached clients
  // Departure with its size rule (a failure of the resize is ignored, as
  // for any activity).
  void remove_client(uint64_t id);
  // An attach: the table entry and the hub subscription in one step under
  // `clients`. A failed subscription leaves the table without the entry and
  // the terminal at the size it had.
  Result<AttachRegistration> attach(std::optional<TerminalSize> geometry, bool want_screen,
                                    std::optional<uint64_t> history_bytes);
  Status resize_client(uint64_t id, uint16_t rows, uint16_t cols);
  Status signal_from_client(uint64_t id, int sig);
  // Bumps an attached client on input and applies its size.
  void note_client_input(uint64_t id);

  // ---- the workload and its containment
  bool workload_running();
  void set_workload_running(bool running);
  Status kill(int sig, uint64_t grace_ms);
  Result<bool> workload_populated();
  // Held by whoever kills the contained workload, so kills never overlap.
  [[nodiscard]] std::unique_lock<std::mutex> serialize_kills();
  std::optional<Cgroup> cgroup();
  // Takes the cgroup out of the runtime (the end of the session, before it
  // removes it).
  std::optional<Cgroup> take_cgroup();
  // The cgroup's statistics for status, read while the cgroup cannot be
  // taken; none without a cgroup.
  std::optional<CgroupStats> cgroup_stats();
  // The session's containment: a copy of its cgroup, or without one the
  // worker's own process tree.
  std::unique_ptr<Containment> containment();

 private:
  Status apply_size(AttachedClients& clients, uint16_t rows, uint16_t cols);
  // apply_size where nobody waits for the outcome: the session follows the
  // size of the client active last, and one that cannot be applied (the
  // terminal closed, or the resize refused) leaves the size it had until
  // the next activity tries again.
  void follow_size(AttachedClients& clients, const TerminalSize& size);
  std::optional<TerminalSize> bump_client_activity(AttachedClients& clients, uint64_t id);
  uint64_t add_client_locked(AttachedClients& clients, std::optional<TerminalSize> geometry);

  Guarded<SessionRecord> record_state_;
  Guarded<WorkloadState> workload_;
  Guarded<AttachedClients> clients_;
  Guarded<std::optional<Cgroup>> cgroup_;
  std::mutex kill_lock_;
  Guarded<std::optional<std::string>> record_persistence_error_;
  // Serialises input writes; taken before pty_master, which a write holds
  // only to take its reference to the terminal.
  std::mutex input_lock_;
  // Empty once the lifecycle has closed it; a write in progress keeps its
  // own reference until it returns.
  Guarded<std::shared_ptr<const UniqueFd>> pty_master_;
  // Null for a session whose engine keeps no record.
  const std::unique_ptr<EnteredInput> entered_;
};

// Accepts exactly the names of a ReportedState.
Status validate_reported_state(std::string_view state);

}  // namespace vorsa
