/*
 * Checks how a SessionRecord becomes JSON and how it is read back, pinning exact bytes, member
 * orders and error texts. Two builders supply a record with every member filled and one as a
 * session begins; the write tests pass them through to_json_value, which gives sorted keys, and
 * to_ordered_json, which keeps declaration order. The read tests go the other way with
 * read_json_text and read_json_value, starting from a minimal document whose members record_text
 * replaces, adds, removes or repeats. Since the expected texts are literal, a change of member
 * name, order or wording in the library has to be made here as well.
 */
#include "lib/session/session_record.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "lib/base/json.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// The id appears literally in the expected texts below, in the same lower-case hyphenated form.
// The builders dereference the result of Uuid::parse without a check, so it has to stay a valid
// UUID.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Every optional member is set, so a member that a writer or a reader drops shows up as a
// difference. A new member of SessionRecord should be given a value here too, or the round trip
// would compare only its default.
SessionRecord full_record() {
  SessionRecord r;
  r.id = *Uuid::parse(kId);
  r.workspace = "/home/u/proj";
  r.tag = "default";
  r.engine = "claude";
  r.profile = "work";
  r.command = {"claude", "--resume"};
  r.cwd = "/home/u/proj/sub";
  // Given out of key order on purpose of the check: both writers are expected to put
  // CLAUDE_CONFIG_DIR before CODEX_HOME.
  r.env = {{"CODEX_HOME", "/c"}, {"CLAUDE_CONFIG_DIR", "/cc"}};
  r.env_unset = {"FOO"};
  // The values go by position: memory_bytes, pids, cpu_quota_us, cpu_period_us.
  r.limits = {1048576, 64, 50000, 100000};
  r.history_bytes = 8388608;
  // The times in this record all differ, from 300 to 600 ms past the same second or exactly on it,
  // so two time members swapped by mistake cannot compare equal.
  r.created_at_ms = 1700000000000;
  r.updated_at_ms = 1700000000500;
  r.last_activity_ms = 1700000000400;
  r.reported_state = "idle";
  r.reported_state_at_ms = 1700000000300;
  r.phase = Phase::exited;
  r.worker_pid = 4242;
  r.workload_pid = 4243;
  r.containment_cgroup = "/sys/fs/cgroup/x.scope";
  // The numbers count up in declaration order, which makes a swapped pair visible: sorted by key
  // they come out as 5, 1, 2, 6, 7, 3, 4.
  r.containment_cgroup_identity = CgroupIdentity{"b", 1, 2, 3, 4, 5, 6, 7};
  r.containment_empty = true;
  r.socket_path = "/run/sessions/s/control.sock";
  r.history_path = "/state/sessions/s/history.bin";
  r.exit = ExitInfo{0, std::nullopt, false, 1700000000600};
  r.error = "boom";
  return r;
}

// What the start transaction writes: no worker yet, no limits, no public env.
SessionRecord starting_record() {
  // The phase is not set here; the golden text expects "starting", so the test also pins the
  // default. The same holds for schema_version, which is expected to be 1.
  SessionRecord r;
  r.id = *Uuid::parse(kId);
  r.workspace = "/w";
  r.tag = "default";
  r.engine = "shell";
  r.command = {"bash", "-l"};
  r.cwd = "/w";
  r.history_bytes = 1024;
  r.created_at_ms = 5;
  r.updated_at_ms = 5;
  // This member is optional, and false is a value of its own: it must appear in the file, while
  // the members left unset, such as worker_pid, must not.
  r.containment_empty = false;
  r.socket_path = "/r/control.sock";
  r.history_path = "/s/history.bin";
  return r;
}

// Returns the keys in iteration order. An nlohmann::json object keeps its keys sorted, so the list
// compared below is in byte order and not in the order of insertion.
std::vector<std::string> keys_of(const nlohmann::json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(SessionRecordWrite, SessionJsonGolden) {
  // The bytes of session.json as the start transaction leaves it.
  test::Sandbox sandbox;
  // The test makes no directories of its own below state_dir before it writes to this path.
  const std::string path = sandbox.state_dir() + "/sessions/" + kId + "/session.json";
  auto j = to_json_value(starting_record());
  ASSERT_TRUE(j);
  ASSERT_TRUE(atomic_write_json(path, *j));
  auto fd = open_file(path, O_RDONLY);
  ASSERT_TRUE(fd);
  // The comparison covers the whole file, including the two-space indent and the newline after the
  // last brace. A failed read turns into the text "<unreadable>", which gives an ordinary mismatch
  // instead of a dereference of an empty result.
  EXPECT_EQ(read_to_end(fd->get()).value_or("<unreadable>"), R"({
  "command": [
    "bash",
    "-l"
  ],
  "containment_empty": false,
  "created_at_ms": 5,
  "cwd": "/w",
  "engine": "shell",
  "env": {},
  "env_unset": [],
  "history_bytes": 1024,
  "history_path": "/s/history.bin",
  "id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
  "limits": {},
  "phase": "starting",
  "schema_version": 1,
  "socket_path": "/r/control.sock",
  "tag": "default",
  "updated_at_ms": 5,
  "workspace": "/w"
}
)");
}

// With all optional members set, the list holds the complete set of 27 keys. The nested objects
// are compared as compact text, because keys_of looks at the top level alone.
TEST(SessionRecordWrite, EveryMemberSortedAtEveryLevel) {
  auto j = to_json_value(full_record());
  ASSERT_TRUE(j);
  EXPECT_EQ(keys_of(*j), (std::vector<std::string>{"command",
                                                   "containment_cgroup",
                                                   "containment_cgroup_identity",
                                                   "containment_empty",
                                                   "created_at_ms",
                                                   "cwd",
                                                   "engine",
                                                   "env",
                                                   "env_unset",
                                                   "error",
                                                   "exit",
                                                   "history_bytes",
                                                   "history_path",
                                                   "id",
                                                   "last_activity_ms",
                                                   "limits",
                                                   "phase",
                                                   "profile",
                                                   "reported_state",
                                                   "reported_state_at_ms",
                                                   "schema_version",
                                                   "socket_path",
                                                   "tag",
                                                   "updated_at_ms",
                                                   "worker_pid",
                                                   "workload_pid",
                                                   "workspace"}));
  // An unset signal is written as null inside exit, whereas an unset optional member of the record
  // itself is left out.
  EXPECT_EQ(json::to_compact((*j)["exit"]),
            R"({"code":0,"exited_at_ms":1700000000600,"oom_killed":false,"signal":null})");
  EXPECT_EQ(json::to_compact((*j)["limits"]),
            R"({"cpu_period_us":100000,"cpu_quota_us":50000,"memory_bytes":1048576,"pids":64})");
  EXPECT_EQ(json::to_compact((*j)["containment_cgroup_identity"]),
            R"({"boot_id":"b","cgroup_mount_id":5,"cgroup_namespace_device":1,"cgroup_namespace_inode":2,)"
            R"("cgroup_root_device":6,"cgroup_root_inode":7,"mount_namespace_device":3,"mount_namespace_inode":4})");
  EXPECT_EQ(json::to_compact((*j)["env"]), R"({"CLAUDE_CONFIG_DIR":"/cc","CODEX_HOME":"/c"})");
}

// The order expected here is also the order in which the positional (array) form is read, so
// moving a member in the declaration changes both.
TEST(SessionRecordWrite, DirectWriterKeepsDeclarationOrder) {
  auto value = to_ordered_json(full_record());
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_pretty(*value), R"({
  "schema_version": 1,
  "id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
  "workspace": "/home/u/proj",
  "tag": "default",
  "engine": "claude",
  "profile": "work",
  "command": [
    "claude",
    "--resume"
  ],
  "cwd": "/home/u/proj/sub",
  "env": {
    "CLAUDE_CONFIG_DIR": "/cc",
    "CODEX_HOME": "/c"
  },
  "env_unset": [
    "FOO"
  ],
  "limits": {
    "memory_bytes": 1048576,
    "pids": 64,
    "cpu_quota_us": 50000,
    "cpu_period_us": 100000
  },
  "history_bytes": 8388608,
  "created_at_ms": 1700000000000,
  "updated_at_ms": 1700000000500,
  "last_activity_ms": 1700000000400,
  "reported_state": "idle",
  "reported_state_at_ms": 1700000000300,
  "phase": "exited",
  "worker_pid": 4242,
  "workload_pid": 4243,
  "containment_cgroup": "/sys/fs/cgroup/x.scope",
  "containment_cgroup_identity": {
    "boot_id": "b",
    "cgroup_namespace_device": 1,
    "cgroup_namespace_inode": 2,
    "mount_namespace_device": 3,
    "mount_namespace_inode": 4,
    "cgroup_mount_id": 5,
    "cgroup_root_device": 6,
    "cgroup_root_inode": 7
  },
  "containment_empty": true,
  "socket_path": "/run/sessions/s/control.sock",
  "history_path": "/state/sessions/s/history.bin",
  "exit": {
    "code": 0,
    "signal": null,
    "oom_killed": false,
    "exited_at_ms": 1700000000600
  },
  "error": "boom"
}
)");
  // The mirror case of the exit above: killed by signal 9, so code is the member that is null.
  EXPECT_EQ(json::to_compact(to_ordered_json(ExitInfo{std::nullopt, 9, true, 7})),
            R"({"code":null,"signal":9,"oom_killed":true,"exited_at_ms":7})");
}

TEST(SessionRecordWrite, PathThatIsNotUtf8CannotBeWritten) {
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and the braced list could not be deduced. The byte 0xff never occurs in UTF-8,
  // and 0xc3 begins a two-byte sequence that the end of the string cuts short.
  for (auto set : {+[](SessionRecord& r) { r.workspace = "/a\xff"; },
                   +[](SessionRecord& r) { r.containment_cgroup = "/sys/fs/cgroup/\xc3"; }}) {
    SessionRecord r = starting_record();
    set(r);
    auto j = to_json_value(r);
    ASSERT_FALSE(j);
    // The message is the same for both members and does not say which path was at fault.
    EXPECT_EQ(j.error().to_string(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(to_ordered_json(r));
  }
}

TEST(SessionRecordRead, RoundTripsThroughBothReaders) {
  // The full record shows that no value is lost, the starting one that absent members come back as
  // unset rather than as some other value.
  for (const SessionRecord& r : {full_record(), starting_record()}) {
    auto j = to_json_value(r);
    ASSERT_TRUE(j);
    auto from_text = read_json_text<SessionRecord>(json::to_pretty(*j));
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    EXPECT_EQ(*from_text, r);
    auto from_value = read_json_value<SessionRecord>(*j);
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(*from_value, r);
    // This text has its members in declaration order, while the one read first has them sorted;
    // both must give the same record, so the reader may not depend on the order of keys.
    auto direct = read_json_text<SessionRecord>(json::to_pretty(*to_ordered_json(r)));
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, r);
  }
}

// The minimal record, as (key, raw JSON) members in document order.
using Members = std::vector<std::pair<std::string, std::string>>;
// Values are raw JSON, so a string carries its own quotes. The members left out, such as env,
// limits, profile and exit, may be absent: the reader accepts this document as it stands.
Members minimal() {
  return {{"schema_version", "1"},
          {"id", cat("\"", kId, "\"")},
          {"workspace", "\"/w\""},
          {"tag", "\"t\""},
          {"engine", "\"e\""},
          {"command", "[\"sh\"]"},
          {"cwd", "\"/w\""},
          {"history_bytes", "10"},
          {"created_at_ms", "1"},
          {"updated_at_ms", "2"},
          {"phase", "\"starting\""},
          {"socket_path", "\"/r/control.sock\""},
          {"history_path", "\"/s/history.bin\""}};
}

// A change replaces the member's value, appends it when absent, removes it
// when the value is empty; a key starting with '+' is appended as it is
// (to repeat a key).
std::string record_text(const Members& changes) {
  // Each call starts from a fresh minimal record, so changes never carry over from one case to the
  // next. They are applied in order.
  Members m = minimal();
  for (const auto& [key, value] : changes) {
    // For example {"+phase", "\"running\""} leaves the "starting" member in place and adds a
    // second phase at the end, which a replacement could not do.
    if (key[0] == '+') {
      m.emplace_back(key.substr(1), value);
      continue;
    }
    // The capture gives the structured binding a new name by initialisation, since C++17 does not
    // let a lambda capture a structured binding directly.
    auto it = std::find_if(m.begin(), m.end(), [&key = key](const auto& p) { return p.first == key; });
    // An empty text is no JSON value, so it can serve as the mark for removal. Removing a key that
    // is not there does nothing.
    if (value.empty()) {
      if (it != m.end()) m.erase(it);
    } else if (it != m.end()) {
      it->second = value;
    } else {
      m.emplace_back(key, value);
    }
  }
  std::string out = "{";
  // While out is just "{" its size is 1 and no comma is written; from the second member on there
  // is one. Keys and values are copied without escaping, so a case can put in malformed or unusual
  // JSON.
  for (const auto& [k, v] : m) out += cat(out.size() > 1 ? "," : "", "\"", k, "\":", v);
  return out + "}";
}

std::string strip_position(const std::string& message) {
  static const std::regex pos(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(message, pos, "");
}

// Gives "<ok>" for text that is accepted, otherwise the error without its position, so that the
// cases need not count columns in generated text.
template <typename T>
std::string text_error(const std::string& text) {
  auto r = read_json_text<T>(text);
  return r ? std::string("<ok>") : strip_position(r.error().to_string());
}

// Integer limits are tested on both sides: 4294967295 fits a u32 and 4294967296 does not, and
// 18446744073709551616, one past the largest u64, reaches the reader as a floating point number.
// Unknown keys are skipped in the record and in exit but refused in limits and the cgroup
// identity. A repeated key is an error even when its first value was null.
TEST(SessionRecordRead, ReaderRules) {
  const std::string kLimitsKeys = "expected one of `memory_bytes`, `pids`, `cpu_quota_us`, `cpu_period_us`";
  // Left without its closing brace, so that one case can close it as it is and another can first
  // add a ninth key.
  const std::string kIdentity =
      R"({"boot_id":"b","cgroup_namespace_device":1,"cgroup_namespace_inode":2,"mount_namespace_device":3,)"
      R"("mount_namespace_inode":4,"cgroup_mount_id":5,"cgroup_root_device":6,"cgroup_root_inode":7)";
  // The message is the whole expected error without position, or "<ok>" when the record must be
  // accepted.
  struct Case {
    const char* name;
    Members changes;
    std::string message;
  } cases[] = {
      {"unknown key skipped", {{"note", "1"}, {"more", R"({"deep":[1,{"x":null}]})"}}, "<ok>"},
      {"limits unknown key", {{"limits", R"({"memory":1})"}}, "unknown field `memory`, " + kLimitsKeys},
      {"limits empty", {{"limits", "{}"}}, "<ok>"},
      {"limits null", {{"limits", "null"}}, "invalid type: null, expected struct Limits"},
      {"limits repeated key", {{"limits", R"({"pids":1,"pids":2})"}}, "duplicate field `pids`"},
      {"limits out of range",
       {{"limits", R"({"pids":18446744073709551616})"}},
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"env null", {{"env", "null"}}, "invalid type: null, expected a map"},
      {"env_unset null", {{"env_unset", "null"}}, "invalid type: null, expected a sequence"},
      {"identity complete", {{"containment_cgroup_identity", kIdentity + "}"}}, "<ok>"},
      {"identity ninth key",
       {{"containment_cgroup_identity", kIdentity + R"(,"extra":0})"}},
       "unknown field `extra`, expected one of `boot_id`, `cgroup_namespace_device`, `cgroup_namespace_inode`, "
       "`mount_namespace_device`, `mount_namespace_inode`, `cgroup_mount_id`, `cgroup_root_device`, "
       "`cgroup_root_inode`"},
      {"identity without mount id",
       {{"containment_cgroup_identity",
         R"({"boot_id":"b","cgroup_namespace_device":1,"cgroup_namespace_inode":2,"mount_namespace_device":3,)"
         R"("mount_namespace_inode":4,"cgroup_root_device":6,"cgroup_root_inode":7})"}},
       "missing field `cgroup_mount_id`"},
      {"profile null", {{"profile", "null"}}, "<ok>"},
      {"repeated key", {{"+phase", "\"running\""}}, "duplicate field `phase`"},
      {"repeated after null", {{"profile", "null"}, {"+profile", "\"p\""}}, "duplicate field `profile`"},
      {"capitalised phase",
       {{"phase", "\"Running\""}},
       "unknown variant `Running`, expected one of `starting`, `running`, `exiting`, `exited`, `failed`"},
      {"phase map form", {{"phase", R"({"running":null})"}}, "<ok>"},
      {"phase map unknown",
       {{"phase", R"({"Exited":null})"}},
       "unknown variant `Exited`, expected one of `starting`, `running`, `exiting`, `exited`, `failed`"},
      {"phase map with value", {{"phase", R"({"running":1})"}}, "invalid type: integer `1`, expected unit variant"},
      {"phase map two keys",
       {{"phase", R"({"running":null,"exited":null})"}},
       "invalid value: map, expected map with a single key"},
      {"phase number", {{"phase", "3"}}, "expected value"},
      {"phase null", {{"phase", "null"}}, "expected value"},
      {"worker_pid max", {{"worker_pid", "4294967295"}}, "<ok>"},
      {"worker_pid over", {{"worker_pid", "4294967296"}}, "invalid value: integer `4294967296`, expected u32"},
      {"workload_pid negative", {{"workload_pid", "-1"}}, "invalid value: integer `-1`, expected u32"},
      {"history_bytes fraction", {{"history_bytes", "1.0"}}, "invalid type: floating point `1.0`, expected u64"},
      {"created max", {{"created_at_ms", "18446744073709551615"}}, "<ok>"},
      {"schema 2 passes the reader", {{"schema_version", "2"}}, "<ok>"},
      {"schema over u32", {{"schema_version", "4294967296"}}, "invalid value: integer `4294967296`, expected u32"},
      {"exit minimal", {{"exit", R"({"oom_killed":false,"exited_at_ms":1})"}}, "<ok>"},
      {"exit unknown key skipped", {{"exit", R"({"oom_killed":false,"exited_at_ms":1,"x":[]})"}}, "<ok>"},
      {"exit without oom", {{"exit", R"({"code":0,"exited_at_ms":1})"}}, "missing field `oom_killed`"},
      {"exit code range",
       {{"exit", R"({"code":2147483648,"oom_killed":false,"exited_at_ms":1})"}},
       "invalid value: integer `2147483648`, expected i32"},
      {"exit negative code", {{"exit", R"({"code":-2147483648,"oom_killed":false,"exited_at_ms":1})"}}, "<ok>"},
      {"exit null", {{"exit", "null"}}, "<ok>"},
      {"exit not object", {{"exit", "true"}}, "invalid type: boolean `true`, expected struct ExitInfo"},
      {"declaration order names the missing member", {{"tag", ""}, {"history_path", ""}}, "missing field `tag`"},
      {"missing last", {{"history_path", ""}}, "missing field `history_path`"},
      {"id not a uuid", {{"id", "\"nope\""}}, "UUID parsing failed"},
      {"command not strings", {{"command", "[1]"}}, "invalid type: integer `1`, expected a string"},
      {"env repeated key", {{"env", R"({"A":"1","A":"2"})"}}, "duplicate key `A`"},
  };
  for (const auto& c : cases) {
    std::string got = text_error<SessionRecord>(record_text(c.changes));
    // For a malformed UUID only the start of the message is compared; whatever detail follows it
    // is not pinned.
    if (c.message == "UUID parsing failed") {
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
    }
  }
}

TEST(SessionRecordRead, ReadValuesAndPositions) {
  auto r = read_json_text<SessionRecord>(record_text({{"phase", R"({"running":null})"},
                                                      {"profile", "null"},
                                                      {"note", "1"},
                                                      {"exit", R"({"oom_killed":false,"exited_at_ms":1})"}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->phase, Phase::running);
  EXPECT_FALSE(r->profile);
  // The minimal document has no limits member, and its absence must read as limits with nothing
  // set, just as a missing env reads as an empty map.
  EXPECT_EQ(r->limits, Limits{});
  EXPECT_TRUE(r->env.empty());
  // Asserted rather than expected, because the next lines dereference it.
  ASSERT_TRUE(r->exit);
  EXPECT_FALSE(r->exit->code);
  EXPECT_FALSE(r->exit->signal);
  // Written back: no profile, no note, code and signal as null.
  auto j = *to_json_value(*r);
  EXPECT_FALSE(j.contains("profile"));
  EXPECT_FALSE(j.contains("note"));
  EXPECT_EQ(json::to_compact(j["exit"]), R"({"code":null,"exited_at_ms":1,"oom_killed":false,"signal":null})");

  // Errors from text carry the position; from a value they do not.
  EXPECT_EQ(read_json_text<SessionRecord>("{\n\"limits\": {\"memory\": 1}}").error().to_string(),
            "unknown field `memory`, expected one of `memory_bytes`, `pids`, `cpu_quota_us`, `cpu_period_us` at "
            "line 2 column 19");
  // The reader must reach the end of the text after the closing brace. Only the start of the
  // message is compared, since its column depends on the length of the minimal record.
  EXPECT_EQ(read_json_text<SessionRecord>(record_text({}) + " x").error().to_string().rfind("trailing characters", 0),
            0u);
  // Column 3 is the closing quote of "x": the position is that of the last character consumed, as
  // column 19 above is the closing quote of "memory".
  EXPECT_EQ(read_json_text<SessionRecord>("\"x\"").error().to_string(),
            "invalid type: string \"x\", expected struct SessionRecord at line 1 column 3");
  EXPECT_EQ(read_json_value<SessionRecord>(nlohmann::json(5)).error().to_string(),
            "invalid type: integer `5`, expected struct SessionRecord");
  // A wrong field inside a value already parsed is reported under the same kind as decoding, not
  // as some kind of its own.
  EXPECT_EQ(read_json_value<SessionRecord>(nlohmann::json::parse(R"({"limits":{"memory":1}})")).error().kind(),
            ErrorKind::decode);
}

// A phase is read either from a string or from an object with the phase as its single key and null
// as the value.
TEST(SessionRecordRead, PhaseForms) {
  EXPECT_EQ(*read_json_text<Phase>("\"exiting\""), Phase::exiting);
  EXPECT_EQ(*read_json_value<Phase>(nlohmann::json::parse(R"({"failed":null})")), Phase::failed);
  EXPECT_EQ(read_json_value<Phase>(nlohmann::json(5)).error().to_string(),
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(read_json_value<Phase>(nlohmann::json::array()).error().to_string(),
            "invalid type: sequence, expected string or map");
  // The two readers word this differently: an array in text gives "expected value", while the same
  // array as a parsed value gives "invalid type: sequence".
  EXPECT_EQ(read_json_text<Phase>("[]").error().to_string(), "expected value at line 1 column 2");
  // The list is written out by hand, so a new phase has to be added here to be covered. Live and
  // finished must exclude each other and together cover each phase: exited and failed are the
  // finished ones.
  for (Phase p : {Phase::starting, Phase::running, Phase::exiting, Phase::exited, Phase::failed}) {
    EXPECT_EQ(*read_json_value<Phase>(to_json_value(p)), p);
    EXPECT_EQ(phase_is_live(p), p == Phase::starting || p == Phase::running || p == Phase::exiting);
    EXPECT_EQ(phase_is_finished(p), !phase_is_live(p));
  }
}

TEST(SessionRecordRead, PositionalForm) {
  // Declaration order, through history_path (25 members).
  std::string p25 = cat(R"([1,")", kId,
                        R"(","/w","t","e",null,["sh"],"/w",{},[],{},10,1,2,null,null,null,"running",7,null,)"
                        R"(null,null,null,"/r/control.sock","/s/history.bin")");
  // The text is kept open, without its bracket, so that the later cases can extend it. Stopping
  // after history_path is allowed because only exit and error come after it.
  auto r = read_json_text<SessionRecord>(p25 + "]");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->phase, Phase::running);
  EXPECT_EQ(r->worker_pid, 7u);
  EXPECT_EQ(r->history_path, "/s/history.bin");
  EXPECT_FALSE(r->exit);

  // Cuts at the last comma, which drops history_path, as its value holds no comma itself. The
  // error counts the 24 elements found but names the full 27.
  std::string p24 = p25.substr(0, p25.rfind(',')) + "]";
  EXPECT_EQ(text_error<SessionRecord>(p24), "invalid length 24, expected struct SessionRecord with 27 elements");
  // Adds the last two members, exit and error. The exit is an object here, so the positional and
  // the keyed form can be mixed between levels.
  std::string p27 = p25 + R"(,{"oom_killed":true,"exited_at_ms":3},"e")";
  EXPECT_EQ(text_error<SessionRecord>(p27 + "]"), "<ok>");
  // A 28th element is refused by both readers with different messages: the text reader stops after
  // 27 and finds more input, the value reader knows the length of the whole array.
  EXPECT_EQ(text_error<SessionRecord>(p27 + ",1]"), "trailing characters");
  auto long_value = nlohmann::json::parse(p27 + ",1]");
  EXPECT_EQ(read_json_value<SessionRecord>(long_value).error().to_string(),
            "invalid length 28, expected fewer elements in array");

  EXPECT_EQ(*read_json_text<ExitInfo>("[null,9,false,4]"), (ExitInfo{std::nullopt, 9, false, 4}));
  EXPECT_EQ(text_error<ExitInfo>("[null,9]"), "invalid length 2, expected struct ExitInfo with 4 elements");
  // All members of Limits are optional, so the array may stop early and the rest stay unset.
  // ExitInfo above cannot stop after two, and CgroupIdentity below needs all eight.
  EXPECT_EQ(*read_json_text<Limits>("[1]"), (Limits{1, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(text_error<Limits>("[1,2,3,4,5]"), "trailing characters");
  EXPECT_EQ(*read_json_text<CgroupIdentity>(R"(["b",1,2,3,4,5,6,7])"), (CgroupIdentity{"b", 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(text_error<CgroupIdentity>(R"(["b",1,2,3,4,5,6])"),
            "invalid length 7, expected struct CgroupIdentity with 8 elements");
}

TEST(SessionRecord, SelectorShowsWorkspaceLossily) {
  SessionRecord r = starting_record();
  // A colon inside the workspace is not escaped, so the first colon of a selector need not be the
  // one before the tag.
  r.workspace = "/a:b/c";
  r.tag = "x";
  EXPECT_EQ(r.selector(), "/a:b/c:x");
  // The lone 0xff becomes one replacement character, and the cut-off sequence 0xe2 0x82 before "z"
  // becomes one for both its bytes, while the valid 0xc3 0xa9 is kept. Unlike the JSON writers,
  // which refuse such a path, the selector still gives a text to show.
  r.workspace = "/a\xff\xe2\x82z/\xc3\xa9";
  EXPECT_EQ(r.selector(), "/a\xEF\xBF\xBD\xEF\xBF\xBDz/\xc3\xa9:x");
}

}  // namespace
}  // namespace vorsa
