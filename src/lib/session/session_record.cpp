#include "lib/session/session_record.hpp"

#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

using json::StructReader;
using P = StructReader::Presence;

namespace {

constexpr std::string_view kPhaseNames[] = {"starting", "running", "exiting", "exited", "failed"};

Result<Phase> phase_from_name(std::string_view name, const json::Pos& pos) {
  for (size_t k = 0; k < std::size(kPhaseNames); ++k) {
    if (kPhaseNames[k] == name) return static_cast<Phase>(k);
  }
  return json::error_at(pos, cat("unknown variant `", name,
                                 "`, expected one of `starting`, `running`, `exiting`, `exited`, `failed`"));
}

constexpr StructReader::Field kExitFields[] = {
    {"code", P::optional},
    {"signal", P::optional},
    {"oom_killed", P::required},
    {"exited_at_ms", P::required},
};

constexpr StructReader::Field kLimitsFields[] = {
    {"memory_bytes", P::optional},
    {"pids", P::optional},
    {"cpu_quota_us", P::optional},
    {"cpu_period_us", P::optional},
};

constexpr StructReader::Field kCgroupFields[] = {
    {"boot_id", P::required},
    {"cgroup_namespace_device", P::required},
    {"cgroup_namespace_inode", P::required},
    {"mount_namespace_device", P::required},
    {"mount_namespace_inode", P::required},
    {"cgroup_mount_id", P::required},
    {"cgroup_root_device", P::required},
    {"cgroup_root_inode", P::required},
};

constexpr StructReader::Field kRecordFields[] = {
    {"schema_version", P::required},
    {"id", P::required},
    {"workspace", P::required},
    {"tag", P::required},
    {"engine", P::required},
    {"profile", P::optional},
    {"command", P::required},
    {"cwd", P::required},
    {"env", P::defaulted},
    {"env_unset", P::defaulted},
    {"limits", P::defaulted},
    {"history_bytes", P::required},
    {"created_at_ms", P::required},
    {"updated_at_ms", P::required},
    {"last_activity_ms", P::optional},
    {"reported_state", P::optional},
    {"reported_state_at_ms", P::optional},
    {"phase", P::required},
    {"worker_pid", P::optional},
    {"workload_pid", P::optional},
    {"containment_cgroup", P::optional},
    {"containment_cgroup_identity", P::optional},
    {"containment_empty", P::optional},
    {"socket_path", P::required},
    {"history_path", P::required},
    {"exit", P::optional},
    {"error", P::optional},
};

Result<Uuid> decode_uuid(const json::Value& v) {
  std::string text = TRY(json::as_string(v));
  auto id = Uuid::parse(text);
  if (!id) return json::error_at(v.pos, cat("UUID parsing failed: ", id.error().to_string()));
  return *id;
}

// Paths are byte strings in memory but JSON strings on disk.
Status check_path(const std::string& path) {
  if (!is_valid_utf8(path)) return Error("path contains invalid UTF-8 characters");
  return ok();
}

template <typename J>
J exit_info_object(const ExitInfo& e) {
  J o = J::object();
  o["code"] = e.code ? J(*e.code) : J(nullptr);
  o["signal"] = e.signal ? J(*e.signal) : J(nullptr);
  o["oom_killed"] = e.oom_killed;
  o["exited_at_ms"] = e.exited_at_ms;
  return o;
}

template <typename J>
J limits_object(const Limits& l) {
  J o = J::object();
  if (l.memory_bytes) o["memory_bytes"] = *l.memory_bytes;
  if (l.pids) o["pids"] = *l.pids;
  if (l.cpu_quota_us) o["cpu_quota_us"] = *l.cpu_quota_us;
  if (l.cpu_period_us) o["cpu_period_us"] = *l.cpu_period_us;
  return o;
}

template <typename J>
J cgroup_identity_object(const CgroupIdentity& c) {
  J o = J::object();
  o["boot_id"] = c.boot_id;
  o["cgroup_namespace_device"] = c.cgroup_namespace_device;
  o["cgroup_namespace_inode"] = c.cgroup_namespace_inode;
  o["mount_namespace_device"] = c.mount_namespace_device;
  o["mount_namespace_inode"] = c.mount_namespace_inode;
  o["cgroup_mount_id"] = c.cgroup_mount_id;
  o["cgroup_root_device"] = c.cgroup_root_device;
  o["cgroup_root_inode"] = c.cgroup_root_inode;
  return o;
}

// Members are added in declaration order: nlohmann::json sorts them, an
// ordered_json keeps that order.
template <typename J>
Result<J> record_object(const SessionRecord& r) {
  for (const std::string* p : {&r.workspace, &r.cwd, &r.socket_path, &r.history_path}) TRY(check_path(*p));
  if (r.containment_cgroup) TRY(check_path(*r.containment_cgroup));

  J o = J::object();
  o["schema_version"] = r.schema_version;
  o["id"] = r.id.to_string();
  o["workspace"] = r.workspace;
  o["tag"] = r.tag;
  o["engine"] = r.engine;
  if (r.profile) o["profile"] = *r.profile;
  o["command"] = r.command;
  o["cwd"] = r.cwd;
  J env = J::object();
  for (const auto& [k, v] : r.env) env[k] = v;
  o["env"] = std::move(env);
  o["env_unset"] = r.env_unset;
  o["limits"] = limits_object<J>(r.limits);
  o["history_bytes"] = r.history_bytes;
  o["created_at_ms"] = r.created_at_ms;
  o["updated_at_ms"] = r.updated_at_ms;
  if (r.last_activity_ms) o["last_activity_ms"] = *r.last_activity_ms;
  if (r.reported_state) o["reported_state"] = *r.reported_state;
  if (r.reported_state_at_ms) o["reported_state_at_ms"] = *r.reported_state_at_ms;
  o["phase"] = phase_name(r.phase);
  if (r.worker_pid) o["worker_pid"] = *r.worker_pid;
  if (r.workload_pid) o["workload_pid"] = *r.workload_pid;
  if (r.containment_cgroup) o["containment_cgroup"] = *r.containment_cgroup;
  if (r.containment_cgroup_identity)
    o["containment_cgroup_identity"] = cgroup_identity_object<J>(*r.containment_cgroup_identity);
  if (r.containment_empty) o["containment_empty"] = *r.containment_empty;
  o["socket_path"] = r.socket_path;
  o["history_path"] = r.history_path;
  if (r.exit) o["exit"] = exit_info_object<J>(*r.exit);
  if (r.error) o["error"] = *r.error;
  return o;
}

Result<Phase> decode(const json::Value& v, Phase*) { return decode_phase(v); }
Result<ExitInfo> decode(const json::Value& v, ExitInfo*) { return decode_exit_info(v); }
Result<Limits> decode(const json::Value& v, Limits*) { return decode_limits(v); }
Result<CgroupIdentity> decode(const json::Value& v, CgroupIdentity*) { return decode_cgroup_identity(v); }
Result<SessionRecord> decode(const json::Value& v, SessionRecord*) { return decode_session_record(v); }

}  // namespace

std::string_view phase_name(Phase phase) { return kPhaseNames[static_cast<size_t>(phase)]; }

// A phase is a string, or the one-key map form {"running": null}.
Result<Phase> decode_phase(const json::Value& v) {
  if (v.is_string()) return phase_from_name(v.str, v.pos);
  if (v.is_object()) {
    if (v.members.size() != 1) return json::error_at(v.pos, "invalid value: map, expected map with a single key");
    const auto& m = v.members.front();
    Phase phase = TRY(phase_from_name(m.key, m.key_pos));
    if (!m.value.is_null()) return json::invalid_type(m.value, "unit variant");
    return phase;
  }
  // Only a value that came from text has a position.
  if (v.pos.known()) return json::error_at(v.pos, "expected value");
  return json::invalid_type(v, "string or map");
}

Result<ExitInfo> decode_exit_info(const json::Value& v) {
  ExitInfo e;
  TRY(StructReader("struct ExitInfo", kExitFields, StructReader::Unknown::skip)
          .read(v, [&](size_t i, const json::Value& m) -> Status {
            switch (i) {
              case 0: e.code = TRY(json::as_i32(m)); break;
              case 1: e.signal = TRY(json::as_i32(m)); break;
              case 2: e.oom_killed = TRY(json::as_bool(m)); break;
              case 3: e.exited_at_ms = TRY(json::as_u64(m)); break;
            }
            return ok();
          }));
  return e;
}

Result<Limits> decode_limits(const json::Value& v) {
  Limits l;
  TRY(StructReader("struct Limits", kLimitsFields, StructReader::Unknown::refuse)
          .read(v, [&](size_t i, const json::Value& m) -> Status {
            uint64_t n = TRY(json::as_u64(m));
            switch (i) {
              case 0: l.memory_bytes = n; break;
              case 1: l.pids = n; break;
              case 2: l.cpu_quota_us = n; break;
              case 3: l.cpu_period_us = n; break;
            }
            return ok();
          }));
  return l;
}

Result<CgroupIdentity> decode_cgroup_identity(const json::Value& v) {
  CgroupIdentity c;
  uint64_t* numbers[] = {&c.cgroup_namespace_device, &c.cgroup_namespace_inode, &c.mount_namespace_device,
                         &c.mount_namespace_inode,   &c.cgroup_mount_id,        &c.cgroup_root_device,
                         &c.cgroup_root_inode};
  TRY(StructReader("struct CgroupIdentity", kCgroupFields, StructReader::Unknown::refuse)
          .read(v, [&](size_t i, const json::Value& m) -> Status {
            if (i == 0) {
              c.boot_id = TRY(json::as_string(m));
            } else {
              *numbers[i - 1] = TRY(json::as_u64(m));
            }
            return ok();
          }));
  return c;
}

Result<SessionRecord> decode_session_record(const json::Value& v) {
  SessionRecord r;
  TRY(StructReader("struct SessionRecord", kRecordFields, StructReader::Unknown::skip)
          .read(v, [&](size_t i, const json::Value& m) -> Status {
            switch (i) {
              case 0: r.schema_version = TRY(json::as_u32(m)); break;
              case 1: r.id = TRY(decode_uuid(m)); break;
              case 2: r.workspace = TRY(json::as_string(m)); break;
              case 3: r.tag = TRY(json::as_string(m)); break;
              case 4: r.engine = TRY(json::as_string(m)); break;
              case 5: r.profile = TRY(json::as_string(m)); break;
              case 6: r.command = TRY(json::as_string_list(m)); break;
              case 7: r.cwd = TRY(json::as_string(m)); break;
              case 8: r.env = TRY(json::as_string_map(m)); break;
              case 9: r.env_unset = TRY(json::as_string_list(m)); break;
              case 10: r.limits = TRY(decode_limits(m)); break;
              case 11: r.history_bytes = TRY(json::as_u64(m)); break;
              case 12: r.created_at_ms = TRY(json::as_u64(m)); break;
              case 13: r.updated_at_ms = TRY(json::as_u64(m)); break;
              case 14: r.last_activity_ms = TRY(json::as_u64(m)); break;
              case 15: r.reported_state = TRY(json::as_string(m)); break;
              case 16: r.reported_state_at_ms = TRY(json::as_u64(m)); break;
              case 17: r.phase = TRY(decode_phase(m)); break;
              case 18: r.worker_pid = TRY(json::as_u32(m)); break;
              case 19: r.workload_pid = TRY(json::as_u32(m)); break;
              case 20: r.containment_cgroup = TRY(json::as_string(m)); break;
              case 21: r.containment_cgroup_identity = TRY(decode_cgroup_identity(m)); break;
              case 22: r.containment_empty = TRY(json::as_bool(m)); break;
              case 23: r.socket_path = TRY(json::as_string(m)); break;
              case 24: r.history_path = TRY(json::as_string(m)); break;
              case 25: r.exit = TRY(decode_exit_info(m)); break;
              case 26: r.error = TRY(json::as_string(m)); break;
            }
            return ok();
          }));
  return r;
}

template <typename T>
Result<T> read_json_text(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  return decode(v, static_cast<T*>(nullptr));
}

template <typename T>
Result<T> read_json_value(const nlohmann::json& j) {
  return decode(json::from_generic(j), static_cast<T*>(nullptr));
}

template Result<Phase> read_json_text<Phase>(std::string_view);
template Result<ExitInfo> read_json_text<ExitInfo>(std::string_view);
template Result<Limits> read_json_text<Limits>(std::string_view);
template Result<CgroupIdentity> read_json_text<CgroupIdentity>(std::string_view);
template Result<SessionRecord> read_json_text<SessionRecord>(std::string_view);
template Result<Phase> read_json_value<Phase>(const nlohmann::json&);
template Result<ExitInfo> read_json_value<ExitInfo>(const nlohmann::json&);
template Result<Limits> read_json_value<Limits>(const nlohmann::json&);
template Result<CgroupIdentity> read_json_value<CgroupIdentity>(const nlohmann::json&);
template Result<SessionRecord> read_json_value<SessionRecord>(const nlohmann::json&);

nlohmann::json to_json_value(Phase phase) { return nlohmann::json(phase_name(phase)); }
nlohmann::json to_json_value(const ExitInfo& e) { return exit_info_object<nlohmann::json>(e); }
nlohmann::json to_json_value(const Limits& l) { return limits_object<nlohmann::json>(l); }
nlohmann::json to_json_value(const CgroupIdentity& c) { return cgroup_identity_object<nlohmann::json>(c); }
Result<nlohmann::json> to_json_value(const SessionRecord& r) { return record_object<nlohmann::json>(r); }

nlohmann::ordered_json to_ordered_json(const ExitInfo& e) { return exit_info_object<nlohmann::ordered_json>(e); }
nlohmann::ordered_json to_ordered_json(const Limits& l) { return limits_object<nlohmann::ordered_json>(l); }
nlohmann::ordered_json to_ordered_json(const CgroupIdentity& c) {
  return cgroup_identity_object<nlohmann::ordered_json>(c);
}
Result<nlohmann::ordered_json> to_ordered_json(const SessionRecord& r) {
  return record_object<nlohmann::ordered_json>(r);
}

std::string to_direct_json(const ExitInfo& e) { return json::to_compact(to_ordered_json(e)); }
Result<std::string> to_direct_json(const SessionRecord& r) { return json::to_pretty(TRY(to_ordered_json(r))); }

std::string SessionRecord::selector() const { return cat(lossy_utf8(workspace), ":", tag); }

}  // namespace vorsa
