// The session record and its member types.
//
// session.json -- one per session, in <state_dir>/sessions/<id>/, replaced
// atomically by atomic_write_json (temp file, fsync, rename, directory
// fsync), so a reader always sees one whole record. It is the record as a
// generic JSON value: one object, pretty-printed with two-space indent and
// one final newline, keys in ascending byte order at every level:
//
//   command               [string]           workload argv, argv[0] the program
//   containment_cgroup    string, optional   cgroup directory of a contained session
//   containment_cgroup_identity  object, optional (CgroupIdentity below)
//   containment_empty     bool, optional     every process of the session proved gone
//   created_at_ms         u64                ms since the Unix epoch; never changes
//   cwd                   string             workload working directory
//   engine                string
//   env                   {string:string}    public environment only (default {})
//   env_unset             [string]           variables removed (default [])
//   error                 string, optional   why the session failed
//   exit                  object, optional   {code, exited_at_ms, oom_killed, signal};
//                                            code and signal i32 or null
//   history_bytes         u64                size bound of the history
//   history_path          string             <state_dir>/sessions/<id>/history.bin
//   id                    string             UUID, hyphenated lower case
//   last_activity_ms      u64, optional
//   limits                object             {cpu_period_us, cpu_quota_us,
//                                            memory_bytes, pids}, each u64 and
//                                            left out when absent (default {})
//   phase                 string             starting|running|exiting|exited|failed
//   profile               string, optional
//   reported_state        string, optional   a ReportedState's name (reported_state.hpp)
//   reported_state_at_ms  u64, optional
//   schema_version        u32                always 1
//   socket_path           string             <runtime_dir>/sessions/<id>/control.sock
//   tag                   string
//   updated_at_ms         u64
//   worker_pid            u32, optional
//   workload_pid          u32, optional
//   workspace             string             canonical absolute path
//
// An optional member that is absent is left out, never written as null;
// only ExitInfo writes `code` and `signal` as null. The declaration order of
// the structs below is the order of the direct writer and of the positional
// (array) form the readers also accept.
//
// Reading rules: repeated keys are refused; unknown keys are skipped in a
// SessionRecord and an ExitInfo but refused in Limits and CgroupIdentity;
// null means absent for an optional member and is refused for a defaulted
// one; the first missing required member in declaration order is reported.
// The readers check nothing else (schema version, tag shape, paths): that
// is the callers' job.
//
// Each struct's members are listed once, in its field table in
// session_record.cpp (lib/base/json_record.hpp); every reader and writer
// below comes from those tables.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/enum_names.hpp"
#include "lib/base/error.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/base/json_record.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/limits.hpp"

namespace vorsa {

enum class Phase { starting, running, exiting, exited, failed };
inline constexpr EnumName<Phase> kPhaseNames[] = {{Phase::starting, "starting"},
                                                  {Phase::running, "running"},
                                                  {Phase::exiting, "exiting"},
                                                  {Phase::exited, "exited"},
                                                  {Phase::failed, "failed"}};
static_assert(names_every_value_in_order(kPhaseNames));
constexpr std::span<const EnumName<Phase>> enum_names(Phase) { return kPhaseNames; }

inline std::string_view phase_name(Phase phase) { return enum_name(phase); }
// starting, running or exiting: with a live worker, the session still runs.
inline bool phase_is_live(Phase phase) { return phase < Phase::exited; }
// exited or failed.
inline bool phase_is_finished(Phase phase) { return phase >= Phase::exited; }

struct ExitInfo {
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  bool oom_killed = false;
  uint64_t exited_at_ms = 0;

  bool operator==(const ExitInfo&) const = default;
};

struct CgroupIdentity {
  std::string boot_id;
  uint64_t cgroup_namespace_device = 0;
  uint64_t cgroup_namespace_inode = 0;
  uint64_t mount_namespace_device = 0;
  uint64_t mount_namespace_inode = 0;
  uint64_t cgroup_mount_id = 0;
  uint64_t cgroup_root_device = 0;
  uint64_t cgroup_root_inode = 0;

  bool operator==(const CgroupIdentity&) const = default;
};

struct SessionRecord {
  uint32_t schema_version = 1;
  Uuid id;
  std::string workspace;
  std::string tag;
  std::string engine;
  std::optional<std::string> profile;
  std::vector<std::string> command;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::vector<std::string> env_unset;
  Limits limits;
  uint64_t history_bytes = 0;
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;
  std::optional<uint64_t> last_activity_ms;
  std::optional<std::string> reported_state;
  std::optional<uint64_t> reported_state_at_ms;
  Phase phase = Phase::starting;
  std::optional<uint32_t> worker_pid;
  std::optional<uint32_t> workload_pid;
  std::optional<std::string> containment_cgroup;
  std::optional<CgroupIdentity> containment_cgroup_identity;
  std::optional<bool> containment_empty;
  std::string socket_path;
  std::string history_path;
  std::optional<ExitInfo> exit;
  std::optional<std::string> error;

  bool operator==(const SessionRecord&) const = default;

  // "<workspace>:<tag>", the workspace shown with invalid UTF-8 replaced.
  std::string selector() const;
  // Defined with the process identity code: true unless the recorded
  // worker is proven gone (never fails).
  bool worker_alive() const;
  // A finished phase and a worker that is no longer alive.
  bool worker_finished() const;
  // Defined with the process identity code: whether the recorded workload
  // may still run (recorded_workload answers that it runs; never fails).
  bool workload_alive() const;
};

// Readers. `decode_*` read a value of the strict JSON tree (from json::parse,
// positions kept, or json::from_generic); `read_*_text` parse one JSON
// document (" at line L column C" on errors); `read_*_value` take an already
// parsed generic value. All errors are ErrorKind::decode.
Result<Phase> decode_phase(const json::Value& v);
Result<ExitInfo> decode_exit_info(const json::Value& v);
Result<Limits> decode_limits(const json::Value& v);
Result<CgroupIdentity> decode_cgroup_identity(const json::Value& v);
Result<SessionRecord> decode_session_record(const json::Value& v);

template <typename T>
Result<T> read_json_text(std::string_view text);
template <typename T>
Result<T> read_json_value(const nlohmann::json& v);

// Writers as generic values (keys end up sorted).
nlohmann::json to_json_value(Phase phase);
nlohmann::json to_json_value(const ExitInfo& e);
nlohmann::json to_json_value(const Limits& l);
nlohmann::json to_json_value(const CgroupIdentity& c);
// Fails only for a path member that is not valid UTF-8.
Result<nlohmann::json> to_json_value(const SessionRecord& r);

// Writers in declaration order.
nlohmann::ordered_json to_ordered_json(const ExitInfo& e);
nlohmann::ordered_json to_ordered_json(const Limits& l);
nlohmann::ordered_json to_ordered_json(const CgroupIdentity& c);
Result<nlohmann::ordered_json> to_ordered_json(const SessionRecord& r);

// The record's members within a larger object (an operation's result, a
// listing's row): read as one part of json::read_parts, written among the
// object's other members. Writing fails only for a path member that is not
// valid UTF-8.
json::Part session_record_part(SessionRecord& r);
Status write_session_record_members(nlohmann::ordered_json& object, const SessionRecord& r);

// The codecs of the member types other records nest (their field tables are
// in session_record.cpp).
template <>
struct json::Codec<ExitInfo> {
  static Result<ExitInfo> read(const Value& v) { return decode_exit_info(v); }
  static void write(nlohmann::ordered_json& slot, const ExitInfo& e);
};
template <>
struct json::Codec<Limits> {
  static Result<Limits> read(const Value& v) { return decode_limits(v); }
  static void write(nlohmann::ordered_json& slot, const Limits& l);
};

}  // namespace vorsa
