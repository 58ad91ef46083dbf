/*
 * Maps session records and their member types to and from JSON through one constexpr field table
 * per struct. Text or a generic value first becomes a json::Value tree, and the public decoders
 * then hand that tree to the matching table; nested structs go through codecs that lead back to
 * the same tables. Writers walk the tables the other way, and the writers of a whole session
 * record run a check first because they can fail. Row order matters: it sets the direct writer's
 * key order and the meaning of the array form.
 */
#include "lib/session/session_record.hpp"

#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

namespace {

using json::field;

// Reads through decode_phase, so a phase inside a record accepts the map form too; writing gives
// the plain string only.
struct PhaseCodec {
  static Result<Phase> read(const json::Value& v) { return decode_phase(v); }
  static void write(nlohmann::ordered_json& slot, Phase phase) { slot = phase_name(phase); }
};

// As an array, [0, null, false, 1700] reads as code 0, no signal, not oom-killed, exited at 1700,
// so swapping rows changes what such input means.
constexpr json::Field<ExitInfo> kExitFields[] = {
    field<&ExitInfo::code>("code").null_when_absent(),
    field<&ExitInfo::signal>("signal").null_when_absent(),
    field<&ExitInfo::oom_killed>("oom_killed"),
    field<&ExitInfo::exited_at_ms>("exited_at_ms"),
};
constexpr json::Record kExit("struct ExitInfo", kExitFields, json::Unknown::skip);

constexpr json::Field<Limits> kLimitsFields[] = {
    field<&Limits::memory_bytes>("memory_bytes"),
    field<&Limits::pids>("pids"),
    field<&Limits::cpu_quota_us>("cpu_quota_us"),
    field<&Limits::cpu_period_us>("cpu_period_us"),
};
constexpr json::Record kLimits("struct Limits", kLimitsFields, json::Unknown::refuse);

// No row is optional or defaulted, so an identity that lacks one of these members is refused
// rather than filled with zero.
constexpr json::Field<CgroupIdentity> kCgroupFields[] = {
    field<&CgroupIdentity::boot_id>("boot_id"),
    field<&CgroupIdentity::cgroup_namespace_device>("cgroup_namespace_device"),
    field<&CgroupIdentity::cgroup_namespace_inode>("cgroup_namespace_inode"),
    field<&CgroupIdentity::mount_namespace_device>("mount_namespace_device"),
    field<&CgroupIdentity::mount_namespace_inode>("mount_namespace_inode"),
    field<&CgroupIdentity::cgroup_mount_id>("cgroup_mount_id"),
    field<&CgroupIdentity::cgroup_root_device>("cgroup_root_device"),
    field<&CgroupIdentity::cgroup_root_inode>("cgroup_root_inode"),
};
constexpr json::Record kCgroup("struct CgroupIdentity", kCgroupFields, json::Unknown::refuse);

using R = SessionRecord;
using Path = json::PathCodec;
// An initialiser in the struct is not a JSON default: only rows marked defaulted() may be missing
// without being optional, so a record without schema_version is refused although the struct starts
// it at 1.
constexpr json::Field<SessionRecord> kRecordFields[] = {
    field<&R::schema_version>("schema_version"),
    field<&R::id>("id"),
    field<&R::workspace, Path>("workspace"),
    field<&R::tag>("tag"),
    field<&R::engine>("engine"),
    field<&R::profile>("profile"),
    field<&R::command>("command"),
    field<&R::cwd, Path>("cwd"),
    field<&R::env>("env").defaulted(),
    field<&R::env_unset>("env_unset").defaulted(),
    field<&R::limits>("limits").defaulted(),
    field<&R::history_bytes>("history_bytes"),
    field<&R::created_at_ms>("created_at_ms"),
    field<&R::updated_at_ms>("updated_at_ms"),
    field<&R::last_activity_ms>("last_activity_ms"),
    field<&R::reported_state>("reported_state"),
    field<&R::reported_state_at_ms>("reported_state_at_ms"),
    field<&R::phase, PhaseCodec>("phase"),
    field<&R::worker_pid>("worker_pid"),
    field<&R::workload_pid>("workload_pid"),
    field<&R::containment_cgroup, Path>("containment_cgroup"),
    field<&R::containment_cgroup_identity, json::RecordCodec<kCgroup>>("containment_cgroup_identity"),
    field<&R::containment_empty>("containment_empty"),
    field<&R::socket_path, Path>("socket_path"),
    field<&R::history_path, Path>("history_path"),
    field<&R::exit>("exit"),
    field<&R::error>("error"),
};
constexpr json::Record kRecord("struct SessionRecord", kRecordFields, json::Unknown::skip);

// Overloads chosen by the type of an unused pointer, which let the two reader templates below
// reach the right decoder from T alone.
Result<Phase> decode(const json::Value& v, Phase*) { return decode_phase(v); }
Result<ExitInfo> decode(const json::Value& v, ExitInfo*) { return decode_exit_info(v); }
Result<Limits> decode(const json::Value& v, Limits*) { return decode_limits(v); }
Result<CgroupIdentity> decode(const json::Value& v, CgroupIdentity*) { return decode_cgroup_identity(v); }
Result<SessionRecord> decode(const json::Value& v, SessionRecord*) { return decode_session_record(v); }

}  // namespace

// A phase is a string, or the one-key map form {"running": null}.
Result<Phase> decode_phase(const json::Value& v) {
  if (v.is_string()) return json::enum_value<Phase>(v.str, v.pos);
  if (v.is_object()) {
    // Both {} and {"running": null, "exited": null} stop here, so front() below always has a
    // member.
    if (v.members.size() != 1) return json::error_at(v.pos, "invalid value: map, expected map with a single key");
    const auto& m = v.members.front();
    Phase phase = TRY(json::enum_value<Phase>(m.key, m.key_pos));
    // The name is checked first: {"bogus": 1} fails on its key, {"running": 1} on its value.
    if (!m.value.is_null()) return json::invalid_type(m.value, "unit variant");
    return phase;
  }
  // Only a value that came from text has a position.
  if (v.pos.known()) return json::error_at(v.pos, "expected value");
  // Reached by values from json::from_generic, which have no position to report.
  return json::invalid_type(v, "string or map");
}

Result<ExitInfo> decode_exit_info(const json::Value& v) { return kExit.decode(v); }
Result<Limits> decode_limits(const json::Value& v) { return kLimits.decode(v); }
Result<CgroupIdentity> decode_cgroup_identity(const json::Value& v) { return kCgroup.decode(v); }
Result<SessionRecord> decode_session_record(const json::Value& v) { return kRecord.decode(v); }

// Defined here because the field table is local to this source file and the header cannot name it.
void json::Codec<ExitInfo>::write(nlohmann::ordered_json& slot, const ExitInfo& e) {
  json::RecordCodec<kExit>::write(slot, e);
}
void json::Codec<Limits>::write(nlohmann::ordered_json& slot, const Limits& l) {
  json::RecordCodec<kLimits>::write(slot, l);
}

template <typename T>
Result<T> read_json_text(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  // The null pointer only selects the overload and is never dereferenced.
  return decode(v, static_cast<T*>(nullptr));
}

template <typename T>
Result<T> read_json_value(const nlohmann::json& v) {
  // A generic object cannot hold a repeated key, so duplicates are refused only when reading text.
  return decode(json::from_generic(v), static_cast<T*>(nullptr));
}

// The template bodies are visible only here, so a new T needs a decode overload and an
// instantiation in both groups, or callers fail to link.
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
nlohmann::json to_json_value(const ExitInfo& e) { return kExit.write<nlohmann::json>(e); }
nlohmann::json to_json_value(const Limits& l) { return kLimits.write<nlohmann::json>(l); }
nlohmann::json to_json_value(const CgroupIdentity& c) { return kCgroup.write<nlohmann::json>(c); }
Result<nlohmann::json> to_json_value(const SessionRecord& r) {
  // Returns before anything is built when a path is not valid UTF-8.
  TRY(kRecord.check(r));
  return kRecord.write<nlohmann::json>(r);
}

// These keep row order: an ExitInfo gives code, signal, oom_killed, exited_at_ms, where the
// generic form sorts exited_at_ms second.
nlohmann::ordered_json to_ordered_json(const ExitInfo& e) { return kExit.write(e); }
nlohmann::ordered_json to_ordered_json(const Limits& l) { return kLimits.write(l); }
nlohmann::ordered_json to_ordered_json(const CgroupIdentity& c) { return kCgroup.write(c); }
Result<nlohmann::ordered_json> to_ordered_json(const SessionRecord& r) {
  TRY(kRecord.check(r));
  return kRecord.write(r);
}

// The record is filled when the part is read, so it must outlive that read.
json::Part session_record_part(SessionRecord& r) { return kRecord.part(r); }

Status write_session_record_members(nlohmann::ordered_json& object, const SessionRecord& r) {
  // Checking before writing leaves the caller's object untouched on failure.
  TRY(kRecord.check(r));
  kRecord.write_members(object, r);
  return ok();
}

// Workspace "/srv/a" with tag "main" gives "/srv/a:main". Replacing invalid bytes can make two
// workspaces look alike, so this is text to show, not a unique key.
std::string SessionRecord::selector() const { return cat(lossy_utf8(workspace), ":", tag); }

}  // namespace vorsa
