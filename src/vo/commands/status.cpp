#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/session/registry.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/command_words.hpp"
#include "vo/commands/commands.hpp"
#include "vo/control_client.hpp"
#include "vo/foreground.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// What one status request taught about a session: the record to show (the
// worker's own copy when it answered, else the file's) and what only a
// live worker knows.
struct StatusView {
  SessionRecord record;
  nlohmann::json value;  // the worker's answer, or the disk record's public form
  std::optional<std::string> rpc_error;
  std::optional<nlohmann::json> cgroup;
  std::optional<std::string> history_persistence_error;
  std::optional<std::string> record_persistence_error;
  std::optional<std::string> foreground_command;
  bool worker_alive = false;
};

std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

StatusView look(const SessionRecord& disk) {
  StatusView v;
  v.record = disk;
  auto answer = rpc_simple(disk, op::Status{});
  if (answer) {
    v.value = std::move(*answer);
  } else {
    // An unreachable worker is part of the picture, not a failure.
    v.rpc_error = answer.error().to_string();
    auto shown = to_json_value(public_session_record(disk));
    v.value = shown ? std::move(*shown) : nlohmann::json(nullptr);
  }
  if (auto live = read_json_value<SessionRecord>(v.value)) v.record = std::move(*live);
  if (v.value.is_object()) {
    if (auto it = v.value.find("cgroup"); it != v.value.end()) v.cgroup = *it;
  }
  v.history_persistence_error = string_member(v.value, "history_persistence_error");
  v.record_persistence_error = string_member(v.value, "record_persistence_error");
  v.foreground_command = string_member(v.value, "foreground_command");
  v.worker_alive = v.record.worker_alive();
  return v;
}

Result<nlohmann::json> status_document(const StatusView& v) {
  nlohmann::json doc = TRY(to_json_value(public_session_record(v.record)));
  if (v.cgroup) doc["cgroup"] = *v.cgroup;
  if (v.foreground_command) doc["foreground_command"] = *v.foreground_command;
  if (v.history_persistence_error) doc["history_persistence_error"] = *v.history_persistence_error;
  if (v.record_persistence_error) doc["record_persistence_error"] = *v.record_persistence_error;
  if (v.rpc_error) doc["rpc_error"] = *v.rpc_error;
  doc["worker_alive"] = v.worker_alive;
  doc["worker_reachable"] = !v.rpc_error.has_value();
  return doc;
}

std::string optional_int(const std::optional<int32_t>& n) { return n ? cat("Some(", *n, ")") : "None"; }

std::string optional_pid(const std::optional<uint32_t>& pid) { return pid ? std::to_string(*pid) : "-"; }

std::string status_text(const StatusView& v) {
  const SessionRecord& r = v.record;
  // The list's rule: a live phase without a live worker is broken, unless
  // its start is still under way.
  const std::string state(v.worker_alive ? phase_name(r.phase) : list_state(r));
  std::string engine = r.profile ? cat(r.engine, "/", *r.profile) : r.engine;
  if (auto fg = foreground_override(r.command, v.value)) engine = cat(engine, " (foreground: ", *fg, ")");

  std::string out = cat("id: ", r.id.to_string(), "\n", "selector: ", r.selector(), "\n", "state: ", state, "\n",
                        "engine: ", engine, "\n", "worker_pid: ", optional_pid(r.worker_pid), "\n",
                        "worker_alive: ", v.worker_alive, "\n", "worker_reachable: ", !v.rpc_error.has_value(), "\n");
  if (v.rpc_error) out += cat("rpc_error: ", *v.rpc_error, "\n");
  out += cat("workload_pid: ", optional_pid(r.workload_pid), "\n", "command: ", quoted_command_line(r.command), "\n");
  if (r.exit) {
    out += cat("exit: code=", optional_int(r.exit->code), " signal=", optional_int(r.exit->signal),
               " oom_killed=", r.exit->oom_killed, "\n");
  }
  if (v.cgroup) out += cat("cgroup: ", json::to_compact(*v.cgroup), "\n");
  if (r.error) out += cat("error: ", *r.error, "\n");
  if (v.history_persistence_error) out += cat("history_persistence_error: ", *v.history_persistence_error, "\n");
  if (v.record_persistence_error) out += cat("record_persistence_error: ", *v.record_persistence_error, "\n");
  return out;
}

Status cmd_status(const Invocation& inv, const TargetArgs& target) {
  const SessionRecord disk = TRY(resolve(inv.paths, target));
  const StatusView view = look(disk);
  if (inv.json) {
    print_json_document(TRY(status_document(view)));
  } else {
    print_out(status_text(view));
  }
  return ok();
}

}  // namespace

Command<TargetArgs> status_command() {
  return {{.name = "status", .about = "Show a session's phase, exit info, and liveness"}, target_args(), cmd_status};
}

}  // namespace vorsa
