#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/protocol/control_client.hpp"
#include "lib/session/registry.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/command_words.hpp"
#include "vo/commands/commands.hpp"
#include "vo/foreground.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// What one status request taught about a session: the record to show (the
// worker's own copy when its answer carries a whole one, else the file's)
// and what only a live worker knows.
struct StatusView {
  StatusResult shown;  // the record shown (always there) and the members taken
  std::optional<std::string> rpc_error;
  bool worker_alive = false;
};

StatusView look(const SessionRecord& disk) {
  StatusView v;
  // The command shows what it can: an answer without a whole record leaves
  // the file's in place, and each added member is there only when the
  // worker sent it with its type.
  if (auto answer = rpc(disk, op::Status{})) {
    v.shown = std::move(*answer);
  } else {
    // An unreachable worker is part of the picture, not a failure.
    v.rpc_error = answer.error().to_string();
  }
  if (!v.shown.record) v.shown.record = disk;
  v.worker_alive = v.shown.record->worker_alive();
  return v;
}

Result<nlohmann::json> status_document(const StatusView& v) {
  StatusResult shown = v.shown;
  shown.record = public_session_record(*shown.record);
  nlohmann::json doc = TRY(to_json_value(shown));
  if (v.rpc_error) doc["rpc_error"] = *v.rpc_error;
  doc["worker_alive"] = v.worker_alive;
  doc["worker_reachable"] = !v.rpc_error.has_value();
  return doc;
}

std::string optional_int(const std::optional<int32_t>& n) { return n ? cat("Some(", *n, ")") : "None"; }

std::string optional_pid(const std::optional<uint32_t>& pid) { return pid ? std::to_string(*pid) : "-"; }

std::string status_text(const StatusView& v) {
  const SessionRecord& r = *v.shown.record;
  // The list's rule: a live phase without a live worker is broken, unless
  // its start is still under way.
  const std::string state(listed_state_name(listed_phase_given(r, v.worker_alive)));
  std::string engine = r.profile ? cat(r.engine, "/", *r.profile) : r.engine;
  if (auto fg = foreground_override(r.command, v.shown.foreground_command))
    engine = cat(engine, " (foreground: ", *fg, ")");

  std::string out = cat("id: ", r.id.to_string(), "\n", "selector: ", r.selector(), "\n", "state: ", state, "\n",
                        "engine: ", engine, "\n", "worker_pid: ", optional_pid(r.worker_pid), "\n",
                        "worker_alive: ", v.worker_alive, "\n", "worker_reachable: ", !v.rpc_error.has_value(), "\n");
  if (v.rpc_error) out += cat("rpc_error: ", *v.rpc_error, "\n");
  out += cat("workload_pid: ", optional_pid(r.workload_pid), "\n", "command: ", quoted_command_line(r.command), "\n");
  if (r.exit) {
    out += cat("exit: code=", optional_int(r.exit->code), " signal=", optional_int(r.exit->signal),
               " oom_killed=", r.exit->oom_killed, "\n");
  }
  if (v.shown.cgroup) out += cat("cgroup: ", json::to_compact(*v.shown.cgroup), "\n");
  if (r.error) out += cat("error: ", *r.error, "\n");
  if (const auto& e = v.shown.history_persistence_error) out += cat("history_persistence_error: ", *e, "\n");
  if (const auto& e = v.shown.record_persistence_error) out += cat("record_persistence_error: ", *e, "\n");
  return out;
}

Status cmd_status(const Invocation& inv, const TargetArgs& target) {
  const SessionRecord disk = TRY(resolve(inv.paths, target));
  const StatusView view = look(disk);
  if (inv.json) {
    print_json_document(TRY(status_document(view)));
  } else {
    print_text(status_text(view));
  }
  return ok();
}

}  // namespace

Command<TargetArgs> status_command() {
  return {{.name = "status", .about = "Show a session's phase, exit info, and liveness"}, target_args(), cmd_status};
}

}  // namespace vorsa
