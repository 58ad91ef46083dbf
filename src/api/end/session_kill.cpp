#include "api/end/session_kill.hpp"

#include "lib/protocol/control_client.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/deadline.hpp"

namespace vorsa {

Result<std::optional<KillRecoveryResult>> kill_session(const Paths& paths, const ProcessRoots& roots,
                                                       const SessionRecord& record, int signal, uint64_t grace_ms) {
  const auto grace = TRY(kill_grace_duration(grace_ms));
  ControlTimeouts timeouts;
  timeouts.io = grace + kKillAnswerMargin;
  // One deadline for the answer and for the worker's end after it.
  const Deadline deadline = Deadline::after(timeouts.io);
  const PinnedWorker worker = pin_recorded_worker(record);
  // The worker answers once the workload is gone, which may take the whole
  // grace and its own clean-up after it, and then ends.
  auto answered = rpc(record, op::Kill{signal, grace_ms}, std::nullopt, timeouts);
  if (answered) {
    if (!TRY(worker_ended(record, worker, deadline))) {
      return worker_did_not_end(record, "answered the kill", timeouts.io);
    }
    return std::optional<KillRecoveryResult>();
  }
  const KillRequest request{.signal = signal, .grace_ms = grace_ms, .deadline = deadline, .waited = timeouts.io};
  return std::optional<KillRecoveryResult>(
      TRY(recover_unreachable_session(paths, roots, record, worker, request, std::move(answered).error())));
}

}  // namespace vorsa
