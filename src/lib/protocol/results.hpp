// The results of the control socket's operations: the value an ok Response
// carries (protocol.hpp), declared once for both ends.
//
// Each result has one field table (results.cpp): the worker writes its
// answer through it, and what the client reads of an answer it reads through
// the same table, so that a key one side stops writing is never silently
// taken as a default. The strict decode (decode_result) is the client's for
// rename; the other answers it reads leniently (below) or needs only their
// success, and their decoders are the contract the tests hold the worker's
// answers to.
//
// Wire forms, as Response::result: a generic value, keys in ascending byte
// order.
//   ping                      {"id":"<session uuid>","pong":true}
//   status                    the session record's public form
//                             (session_record.hpp) plus, each only when it
//                             has a value, "cgroup" (cgroup_stats.hpp),
//                             "foreground_command", "history_persistence_error"
//                             and "record_persistence_error"
//   send                      {"bytes":n}: the bytes typed
//   capture, capture_screen   {"bytes":n}, then a data frame of n bytes
//   attach                    {"attached":true,"history_bytes":n,"screen":bool},
//                             then the replay (a data frame of n bytes) and
//                             the attach stream (attach_message.hpp)
//   resize                    {}
//   kill                      {"signalled":true}
//   rename, report_state      the session record as the worker now holds it
//
// Decoding (decode_result): an object, or the positional form (an array in
// table order); unknown keys are skipped and a repeated key is refused.
// Every member is required except the status result's added members and the
// attach reply's "screen": a reply without it says nothing about which
// replay came, and the client then sends its size after the replay. Every
// refusal names its key ("missing field `pong`", "field `pong`: invalid
// type: ...") under "decode <operation> result", ErrorKind::decode.
//
// Three answers the client reads leniently instead, one member at a time
// (read_result_member), taking each member it uses only when it is there
// with its type and passing over everything else: the attach reply's
// "screen" (the handshake looks at nothing more), the status result's
// added members (`vo status` and the status bar show what they can), and
// the ping's "pong" and "id" (the start's readiness probe names what is
// missing in its own words).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/base/json.hpp"  // the status result's cgroup is a generic value
#include "lib/protocol/protocol.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

struct PingResult {
  std::string id;  // the worker's session id, as text
  bool pong = true;
  bool operator==(const PingResult&) const = default;
};

struct StatusResult {
  SessionRecord record{};  // the worker's copy, in its public form
  // A contained session's statistics (cgroup_stats.hpp), as the worker
  // wrote them: the client shows the member as it came.
  std::optional<nlohmann::json> cgroup = std::nullopt;
  std::optional<std::string> foreground_command = std::nullopt;         // while the terminal is open
  std::optional<std::string> history_persistence_error = std::nullopt;  // the last failed flush
  std::optional<std::string> record_persistence_error = std::nullopt;   // the last failed record write
  bool operator==(const StatusResult&) const = default;
};

// send's, capture's and capture_screen's.
struct ByteCountResult {
  uint64_t bytes = 0;
  bool operator==(const ByteCountResult&) const = default;
};

struct AttachReply {
  bool attached = true;
  uint64_t history_bytes = 0;                 // the replay's length
  std::optional<bool> screen = std::nullopt;  // the request's want_screen: which replay comes
  bool operator==(const AttachReply&) const = default;
};

struct ResizeResult {
  bool operator==(const ResizeResult&) const = default;
};

struct KillResult {
  bool signalled = true;
  bool operator==(const KillResult&) const = default;
};

// The result type of each operation (declared only, for ResultOf).
PingResult result_of(const op::Ping&);
StatusResult result_of(const op::Status&);
ByteCountResult result_of(const op::Send&);
ByteCountResult result_of(const op::Capture&);
AttachReply result_of(const op::Attach&);
ResizeResult result_of(const op::Resize&);
KillResult result_of(const op::Kill&);
SessionRecord result_of(const op::Rename&);
ByteCountResult result_of(const op::CaptureScreen&);
SessionRecord result_of(const op::ReportState&);
template <class Op>
using ResultOf = decltype(result_of(std::declval<const Op&>()));

// The worker's side: a result as the value of Response::success. A session
// record result is to_json_value of the record (session_record.hpp); it and
// the status result fail only for a path member that is not valid UTF-8.
nlohmann::json to_json_value(const PingResult& r);
Result<nlohmann::json> to_json_value(const StatusResult& r);
nlohmann::json to_json_value(const ByteCountResult& r);
nlohmann::json to_json_value(const AttachReply& r);
nlohmann::json to_json_value(const ResizeResult& r);
nlohmann::json to_json_value(const KillResult& r);

// The client's side: the result of an `Op` request, as Response::into_result
// gave it, decoded through the same table.
template <class Op>
Result<ResultOf<Op>> decode_result(const nlohmann::json& result);

// The client's lenient reading of one member of a result (above): the
// member when `result` is an object that has it with its type, else none.
// Defined for the attach reply's "screen", the ping result's members and
// the status result's added members.
template <auto Member>
std::optional<json::MemberValue<Member>> read_result_member(const nlohmann::json& result);

}  // namespace vorsa
