// The results of the control socket's operations: the value an ok Response
// carries (protocol.hpp), declared once for both ends.
//
// Each result declares one field table, its static `kFields` (rows in
// results.cpp, as the operations' are): the worker writes its answer
// through it (to_json_value), and the client reads the answer through the
// same table, as the operation's typed result (read_result), so that a
// member is added to a result by its table row, the worker's filling and
// the reader that uses it. Three answers have no table of their own and are
// read by hand (results.cpp), since each is read in parts: the status
// result (the session record's members and the ones it adds), the session
// record that rename and report_state answer with (its members are
// session_record.hpp's), and the entered_lines result (an empty object, or
// a whole record of entered_lines.hpp).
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
//   entered_lines             the record of entered lines in its JSON form
//                             (entered_lines.hpp), or {} when the session
//                             keeps none
//
// How the client reads an answer (read_result): strictly, as
// decode_result below, for an operation that declares so (rename's,
// protocol.hpp: the command shows the record the worker names); every
// other leniently, taking what it can use and never failing over
// the rest: each member is taken when the answer is an object that has it
// with its type, and any other member is left at its initial value (none
// for a std::optional one). So a reader that must tell a member's absence
// reads a std::optional: the attach reply's "screen" (without it the
// worker has not said which replay came, and the client sends its size
// after the replay), the status result's added members (`vo status` and
// the status bar show what they can), the ping's "pong" and "id" (the
// start's readiness probe names what is missing in its own words). The
// status result's record is taken whole or not at all: `vo status` shows
// the file's record in place of one it cannot read.
//
// The strict decode (decode_result) is the contract the tests hold the
// worker's answers to: an object, or the positional form (an array in
// table order); unknown keys are skipped and a repeated key is refused.
// Every member is required except those that are std::optional; every
// refusal names its key ("missing field `bytes`", "field `signalled`:
// invalid type: ...") under "decode <operation> result", ErrorKind::decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/base/json.hpp"  // the status result's cgroup is a generic value
#include "lib/protocol/protocol.hpp"
#include "lib/session/entered_lines.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

struct PingResult {
  std::optional<std::string> id = std::nullopt;  // the worker's session id, as text
  std::optional<bool> pong = std::nullopt;       // true: the worker answers
  static const json::Record<PingResult, 2> kFields;
  bool operator==(const PingResult&) const = default;
};

struct StatusResult {
  // The worker's copy, in its public form: always written, read only whole.
  std::optional<SessionRecord> record = std::nullopt;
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
  static const json::Record<ByteCountResult, 1> kFields;
  bool operator==(const ByteCountResult&) const = default;
};

struct AttachReply {
  bool attached = true;
  uint64_t history_bytes = 0;                 // the replay's length
  std::optional<bool> screen = std::nullopt;  // the request's want_screen: which replay comes
  static const json::Record<AttachReply, 3> kFields;
  bool operator==(const AttachReply&) const = default;
};

struct ResizeResult {
  static const json::Record<ResizeResult> kFields;
  bool operator==(const ResizeResult&) const = default;
};

struct KillResult {
  bool signalled = true;
  static const json::Record<KillResult, 1> kFields;
  bool operator==(const KillResult&) const = default;
};

// The entered_lines result. The client reads a record whole or not at all:
// one that does not read counts as none.
struct EnteredLinesResult {
  std::optional<EnteredLines> lines = std::nullopt;
  bool operator==(const EnteredLinesResult&) const = default;
};

// The result type of each operation, from its row (declared only, for
// ResultOf).
#define VORSA_RESULT_OF(Type, name, Answer) Answer result_of(const op::Type&);
VORSA_CONTROL_OPERATIONS(VORSA_RESULT_OF)
#undef VORSA_RESULT_OF
template <class Op>
using ResultOf = decltype(result_of(std::declval<const Op&>()));

// The worker's side: a result as the value of Response::success, written
// through its table. A session record result is to_json_value of the
// record (session_record.hpp); it and the status result fail only for a
// path member that is not valid UTF-8.
template <class R>
requires requires { R::kFields; }
nlohmann::json to_json_value(const R& r) { return R::kFields.template write<nlohmann::json>(r); }
Result<nlohmann::json> to_json_value(const StatusResult& r);
nlohmann::json to_json_value(const EnteredLinesResult& r);

// The client's side: the result of an `Op` request, as Response::into_result
// gave it, read as the client reads it (above). Only a strict reading
// (rename's) fails, with decode_result's errors.
template <class Op>
Result<ResultOf<Op>> read_result(const nlohmann::json& result);

// The strict decode of the same result (above).
template <class Op>
Result<ResultOf<Op>> decode_result(const nlohmann::json& result);

}  // namespace vorsa
