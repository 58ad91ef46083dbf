#include "api/end/session_probe.hpp"

#include "api/start/start_lock.hpp"
#include "lib/base/json.hpp"
#include "lib/protocol/control_client.hpp"

namespace vorsa {

Status ask_worker_status(const SessionRecord& record) {
  TRY(rpc(record, op::Status{}));
  return ok();
}

std::vector<BrokenSession> doctor_session_probe(const std::vector<SessionRecord>& records,
                                                const StatusExchange& ask_status) {
  std::vector<BrokenSession> broken;
  for (const SessionRecord& listed : records) {
    if (phase_is_finished(listed.phase)) continue;
    // A start under way is not broken, with or without its worker yet;
    // once it is over, what it left is judged.
    const std::optional<SessionRecord> settled = settled_start(listed);
    if (!settled) continue;
    const SessionRecord& record = *settled;
    if (phase_is_finished(record.phase)) continue;
    const bool alive = record.worker_alive();
    // Asked even when the worker is known gone: whatever answers on the
    // socket is part of the picture.
    Status answered = ask_status(record);
    if (alive && answered) continue;
    broken.push_back({.id = record.id,
                      .selector = record.selector(),
                      .phase = record.phase,
                      .worker_alive = alive,
                      .rpc_error = answered ? std::nullopt : std::optional(answered.error().to_string())});
  }
  return broken;
}

nlohmann::json to_json_value(const BrokenSession& broken) {
  const std::string id = broken.id.to_string();
  return {
      {"id", id},
      {"phase", std::string(phase_name(broken.phase))},
      {"recovery", {{"forget", cat("vo forget ", id, " --force")}, {"kill", cat("vo kill ", id)}}},
      {"rpc_error", broken.rpc_error ? nlohmann::json(*broken.rpc_error) : nlohmann::json(nullptr)},
      {"selector", broken.selector},
      {"worker_alive", broken.worker_alive},
      {"worker_reachable", broken.worker_reachable()},
  };
}

}  // namespace vorsa
