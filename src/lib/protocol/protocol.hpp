// Requests and responses of the control socket.
//
// A connection carries one exchange: the client's Request in a JSON frame
// (for `send`, followed by one data frame of exactly `bytes` bytes), then
// the worker's Response in a JSON frame (for `capture`, `capture_screen`
// and `attach` after an ok response, followed by one data frame; for
// `attach`, then the attach stream of attach_message.hpp).
//
// Wire forms, compact JSON, keys in this order:
//   request   {"version":1,"request_id":"<uuid>","session_id":"<uuid>",
//              "op":"<name>", <the operation's fields in declared order>}
//             "session_id" is left out when absent; an absent optional
//             field of the operation is written as null.
//   response  {"version":1,"request_id":"<copied>","ok":true,"result":<value>}
//             {"version":1,"request_id":"<copied>","ok":false,"error":"<text>"}
//             A result is a generic JSON value: its object keys are in
//             ascending byte order. Each operation's result is declared in
//             results.hpp.
//
// Decoding a request: an object only; keys in any order; "version" and
// "request_id" required, "session_id" optional (null = absent); "op" is the
// operation's name or its index (its row's position); the operation's fields come from the
// same object; unknown keys are ignored; a repeated key is an error.
// Decoding a response: an object, or the positional array
// [version, request_id, ok, result?, error?]; null result/error = absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/error.hpp"
#include "lib/base/json.hpp"  // a Response holds a generic value
#include "lib/base/uuid.hpp"
#include "lib/base/variant_rows.hpp"

namespace vorsa {

// The version every request and response carries. Each end refuses another
// version (Request::check_envelope; the client's "unsupported response
// version"), so it must change with every change that an end of the previous
// version would misread: a frame type; an operation, a request field, a
// result member (results.hpp) or an attach stream message
// (attach_message.hpp) removed, renamed, retyped or newly required; an
// operation that now means something else. A member added as optional, which
// the older end skips, leaves it alone; so does an operation added whose
// client takes an older worker's refusal (it closes the connection without
// an answer) as an answer of its own (`entered_lines`: no record kept). Old and new meet in practice: a
// session's worker keeps running across an upgrade of `vo`. The golden wire
// forms of tests/lib/protocol change with it.
constexpr uint16_t kProtocolVersion = 1;

// The longest a worker waits for its workload to take the bytes of one
// `send` (a workload that stops reading fills its terminal's input queue);
// it answers then, with an error if the bytes did not all go in. A client
// waits for that answer at least this long.
inline constexpr std::chrono::milliseconds kInputWriteTimeout{10000};

// The operations a request carries, one row each, in wire order:
// ROW(Type, "name", Answer) gives op::Type (declared below, with its field
// table `kFields`, defined in protocol.cpp), its wire name and index (the
// row's position), and the type of its answer (results.hpp), from which
// results.cpp instantiates the client's readers and the worker's handler
// for op::Type must return. Adding an operation takes a row here, its
// struct and table, its result in results.hpp (a struct and its table, or
// an answer type already there), and its handler in the worker
// (worker/control_connection.cpp); a missing one fails to compile.
#define VORSA_CONTROL_OPERATIONS(ROW)                   \
  ROW(Ping, "ping", PingResult)                         \
  ROW(Status, "status", StatusResult)                   \
  ROW(Send, "send", ByteCountResult)                    \
  ROW(Capture, "capture", ByteCountResult)              \
  ROW(Attach, "attach", AttachReply)                    \
  ROW(Resize, "resize", ResizeResult)                   \
  ROW(Kill, "kill", KillResult)                         \
  ROW(Rename, "rename", SessionRecord)                  \
  ROW(CaptureScreen, "capture_screen", ByteCountResult) \
  ROW(ReportState, "report_state", SessionRecord)       \
  ROW(EnteredLines, "entered_lines", EnteredLinesResult)

// How the client reads an operation's answer (read_result, results.hpp):
// leniently, taking what it can use, unless the operation declares
// `static constexpr ResultReading kResultReading = ResultReading::strict`:
// then whole, or the exchange fails.
enum class ResultReading { lenient, strict };
template <class Op>
constexpr ResultReading result_reading() {
  if constexpr (requires { Op::kResultReading; }) {
    return Op::kResultReading;
  } else {
    return ResultReading::lenient;
  }
}

// Each operation's fields, as its table `kFields` reads and writes them
// after the envelope; an absent optional field is written as null.
namespace op {
struct Ping {
  static const json::Record<Ping> kFields;
  bool operator==(const Ping&) const = default;
};
struct Status {
  static const json::Record<Status> kFields;
  bool operator==(const Status&) const = default;
};
struct Send {
  uint64_t bytes = 0;  // length of the data frame that follows the request
  static const json::Record<Send, 1> kFields;
  bool operator==(const Send&) const = default;
};
struct Capture {
  std::optional<uint64_t> max_bytes;
  static const json::Record<Capture, 1> kFields;
  bool operator==(const Capture&) const = default;
};
struct Attach {
  std::optional<uint64_t> history_bytes;
  bool want_screen = false;
  std::optional<uint16_t> rows;
  std::optional<uint16_t> cols;
  static const json::Record<Attach, 4> kFields;
  bool operator==(const Attach&) const = default;
};
struct Resize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  static const json::Record<Resize, 2> kFields;
  bool operator==(const Resize&) const = default;
};
struct Kill {
  int32_t signal = 0;
  uint64_t grace_ms = 0;
  static const json::Record<Kill, 2> kFields;
  bool operator==(const Kill&) const = default;
};
struct Rename {
  std::string workspace;
  std::string tag;
  static const json::Record<Rename, 2> kFields;
  // The command shows the record the worker names: it must be whole.
  static constexpr ResultReading kResultReading = ResultReading::strict;
  bool operator==(const Rename&) const = default;
};
struct CaptureScreen {
  bool plain = false;
  static const json::Record<CaptureScreen, 1> kFields;
  bool operator==(const CaptureScreen&) const = default;
};
struct ReportState {
  std::string state;
  static const json::Record<ReportState, 1> kFields;
  bool operator==(const ReportState&) const = default;
};
// The record of the lines entered into the session (entered_lines.hpp). A
// worker that predates it closes the connection without an answer, as for
// any request it cannot decode: the client takes that as "no record kept".
struct EnteredLines {
  static const json::Record<EnteredLines> kFields;
  bool operator==(const EnteredLines&) const = default;
};
}  // namespace op

#define VORSA_OPERATION_ALTERNATIVE(Type, name, Answer) , op::Type
using Operation = VariantOfRows<void VORSA_CONTROL_OPERATIONS(VORSA_OPERATION_ALTERNATIVE)>::type;
#undef VORSA_OPERATION_ALTERNATIVE

// "ping", "status", ..., "report_state", "entered_lines".
std::string_view operation_name(const Operation& operation);

struct Request {
  uint16_t version = kProtocolVersion;
  std::string request_id;          // echoed by the worker, never interpreted
  std::optional<Uuid> session_id;  // the session the client means
  Operation op;

  // Version 1, a fresh random request id, the given session. (The wire
  // vocabulary calls this Request::new.)
  static Request create(const Uuid& session_id, Operation op);

  std::string encode() const;
  // Errors are ErrorKind::decode, positioned in `payload`.
  static Result<Request> decode(std::string_view payload);

  // The worker's checks of the envelope, in order, before it performs the
  // operation. The error's text is the refusal to send back with
  // Response::error; its kind is ErrorKind::protocol.
  Status check_envelope(const Uuid& own_session) const;

  bool operator==(const Request&) const = default;
};

struct Response {
  uint16_t version = kProtocolVersion;
  std::string request_id;
  bool ok = false;
  std::optional<nlohmann::json> result;   // present exactly when ok
  std::optional<std::string> error_text;  // present exactly when not ok; the key "error" on the wire

  static Response success(std::string request_id, nlohmann::json result);
  // An ok-false response carrying `message`.
  static Response error(std::string request_id, std::string_view message);

  std::string encode() const;
  static Result<Response> decode(std::string_view payload);

  // The result (JSON null when there is none), or the worker's error text
  // as an error ("request failed" when it sent none). Does not look at the
  // version or request id.
  Result<nlohmann::json> into_result() &&;

  bool operator==(const Response&) const = default;
};

// The variant an internally tagged message names: the member `key` of an
// object (exactly once; "missing field" / "duplicate field" otherwise) or the
// first element of the positional form. The tag is one of `names`, exactly,
// or, when `index_allowed`, its index as a non-negative integer. Shared by
// the request reader and the attach stream's readers, so that all of them
// word their refusals alike.
Result<size_t> decode_message_tag(const json::Value& v, std::string_view key, std::span<const std::string_view> names,
                                  bool index_allowed);

}  // namespace vorsa
