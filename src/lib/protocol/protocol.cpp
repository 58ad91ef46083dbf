#include "lib/protocol/protocol.hpp"

#include <array>
#include <utility>
#include <vector>

#include "lib/base/json.hpp"

namespace vorsa {

namespace {

using json::StructReader;
using Field = StructReader::Field;
using Presence = StructReader::Presence;
using ordered = nlohmann::ordered_json;

constexpr size_t kOperationCount = std::variant_size_v<Operation>;
constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "ping", "status", "send", "capture", "attach", "resize", "kill", "rename", "capture_screen", "report_state"};

// The envelope comes first, then "op", then the chosen operation's fields:
// one pass of the struct reader over the whole object then finds missing,
// repeated and ill-typed keys at both levels.
constexpr size_t kEnvelopeFields = 4;
constexpr Field kEnvelope[kEnvelopeFields] = {
    {"version", Presence::required},
    {"request_id", Presence::required},
    {"session_id", Presence::optional},
    {"op", Presence::required},
};

std::vector<Field> operation_fields(size_t index) {
  static const std::vector<Field> kOwn[kOperationCount] = {
      {},
      {},
      {{"bytes", Presence::required}},
      {{"max_bytes", Presence::optional}},
      {{"history_bytes", Presence::optional},
       {"want_screen", Presence::defaulted},
       {"rows", Presence::optional},
       {"cols", Presence::optional}},
      {{"rows", Presence::required}, {"cols", Presence::required}},
      {{"signal", Presence::required}, {"grace_ms", Presence::required}},
      {{"workspace", Presence::required}, {"tag", Presence::required}},
      {{"plain", Presence::required}},
      {{"state", Presence::required}},
  };
  std::vector<Field> out(std::begin(kEnvelope), std::end(kEnvelope));
  out.insert(out.end(), kOwn[index].begin(), kOwn[index].end());
  return out;
}

template <size_t... I>
Operation default_operation(size_t index, std::index_sequence<I...>) {
  Operation out;
  ((index == I ? (out.emplace<I>(), 0) : 0), ...);
  return out;
}

// Field `field` (counted among the operation's own fields) of `operation`.
Status set_operation_field(Operation& operation, size_t field, const json::Value& v) {
  if (auto* o = std::get_if<op::Send>(&operation)) {
    o->bytes = TRY(json::as_u64(v));
  } else if (auto* o = std::get_if<op::Capture>(&operation)) {
    o->max_bytes = TRY(json::as_u64(v));
  } else if (auto* o = std::get_if<op::Attach>(&operation)) {
    switch (field) {
      case 0: o->history_bytes = TRY(json::as_u64(v)); break;
      case 1: o->want_screen = TRY(json::as_bool(v)); break;
      case 2: o->rows = TRY(json::as_u16(v)); break;
      default: o->cols = TRY(json::as_u16(v)); break;
    }
  } else if (auto* o = std::get_if<op::Resize>(&operation)) {
    (field == 0 ? o->rows : o->cols) = TRY(json::as_u16(v));
  } else if (auto* o = std::get_if<op::Kill>(&operation)) {
    if (field == 0) {
      o->signal = TRY(json::as_i32(v));
    } else {
      o->grace_ms = TRY(json::as_u64(v));
    }
  } else if (auto* o = std::get_if<op::Rename>(&operation)) {
    (field == 0 ? o->workspace : o->tag) = TRY(json::as_string(v));
  } else if (auto* o = std::get_if<op::CaptureScreen>(&operation)) {
    o->plain = TRY(json::as_bool(v));
  } else if (auto* o = std::get_if<op::ReportState>(&operation)) {
    o->state = TRY(json::as_string(v));
  }
  return ok();
}

ordered optional_json(const std::optional<uint64_t>& v) { return v ? ordered(*v) : ordered(nullptr); }
ordered optional_json(const std::optional<uint16_t>& v) { return v ? ordered(*v) : ordered(nullptr); }

void put_operation_fields(ordered& j, const Operation& operation) {
  if (auto* o = std::get_if<op::Send>(&operation)) {
    j["bytes"] = o->bytes;
  } else if (auto* o = std::get_if<op::Capture>(&operation)) {
    j["max_bytes"] = optional_json(o->max_bytes);
  } else if (auto* o = std::get_if<op::Attach>(&operation)) {
    j["history_bytes"] = optional_json(o->history_bytes);
    j["want_screen"] = o->want_screen;
    j["rows"] = optional_json(o->rows);
    j["cols"] = optional_json(o->cols);
  } else if (auto* o = std::get_if<op::Resize>(&operation)) {
    j["rows"] = o->rows;
    j["cols"] = o->cols;
  } else if (auto* o = std::get_if<op::Kill>(&operation)) {
    j["signal"] = o->signal;
    j["grace_ms"] = o->grace_ms;
  } else if (auto* o = std::get_if<op::Rename>(&operation)) {
    j["workspace"] = o->workspace;
    j["tag"] = o->tag;
  } else if (auto* o = std::get_if<op::CaptureScreen>(&operation)) {
    j["plain"] = o->plain;
  } else if (auto* o = std::get_if<op::ReportState>(&operation)) {
    j["state"] = o->state;
  }
}

}  // namespace

Result<size_t> decode_message_tag(const json::Value& v, std::string_view key, std::span<const std::string_view> names,
                                  bool index_allowed) {
  const json::Value* tag = nullptr;
  if (v.is_array()) {
    if (v.items.empty()) return json::error_at(v.pos, cat("invalid length 0, expected tag `", key, "`"));
    tag = &v.items.front();
  } else if (v.is_object()) {
    for (const auto& m : v.members) {
      if (m.key != key) continue;
      if (tag) return json::error_at(m.key_pos, cat("duplicate field `", key, "`"));
      tag = &m.value;
    }
    if (!tag) return json::error_at(v.pos, cat("missing field `", key, "`"));
  } else {
    return json::invalid_type(v, cat("a message tagged by `", key, "`"));
  }

  if (tag->is_string()) {
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == tag->str) return k;
    }
    std::string expected;
    for (size_t k = 0; k < names.size(); ++k) expected += cat(k ? ", `" : "`", names[k], "`");
    return json::error_at(tag->pos, cat("unknown variant `", tag->str, "`, expected one of ", expected));
  }
  if (index_allowed && tag->type == json::Type::number && tag->num == json::Value::Num::unsigned_int) {
    if (tag->u < names.size()) return static_cast<size_t>(tag->u);
    return json::error_at(tag->pos,
                          cat("invalid value: integer `", tag->u, "`, expected variant index 0 <= i < ", names.size()));
  }
  return json::invalid_type(*tag, "variant identifier");
}

std::string_view operation_name(const Operation& operation) { return kOperationNames[operation.index()]; }

Request Request::create(const Uuid& session_id, Operation op) {
  Request r;
  r.request_id = Uuid::new_v4().to_string();
  r.session_id = session_id;
  r.op = std::move(op);
  return r;
}

std::string Request::encode() const {
  ordered j = ordered::object();
  j["version"] = version;
  j["request_id"] = request_id;
  if (session_id) j["session_id"] = session_id->to_string();
  j["op"] = operation_name(op);
  put_operation_fields(j, op);
  return json::to_compact(j);
}

Result<Request> Request::decode(std::string_view payload) {
  json::Value v = TRY(json::parse(payload));
  // Only the object form: the worker never accepts the positional one.
  if (!v.is_object()) return json::invalid_type(v, "struct Request");

  // Find the operation first: it decides which other keys are fields.
  size_t index = TRY(decode_message_tag(v, "op", kOperationNames, true));

  Request r;
  r.op = default_operation(index, std::make_index_sequence<kOperationCount>());
  std::vector<Field> fields = operation_fields(index);
  StructReader reader("struct Request", fields, StructReader::Unknown::skip);
  TRY(reader.read(v, [&](size_t k, const json::Value& e) -> Status {
    switch (k) {
      case 0:
        r.version = TRY(json::as_u16(e));
        return ok();
      case 1:
        r.request_id = TRY(json::as_string(e));
        return ok();
      case 2: {
        if (!e.is_string()) return json::invalid_type(e, "a UUID string");
        auto id = Uuid::parse(e.str);
        if (!id) return json::error_at(e.pos, id.error().root_message());
        r.session_id = *id;
        return ok();
      }
      case 3:
        return ok();  // already decoded
      default:
        return set_operation_field(r.op, k - kEnvelopeFields, e);
    }
  }));
  return r;
}

Status Request::check_envelope(const Uuid& own_session) const {
  if (version != kProtocolVersion) return Error("unsupported protocol version", ErrorKind::protocol);
  if (!session_id) return Error("request omitted session_id; upgrade the vorsa client", ErrorKind::protocol);
  if (*session_id != own_session)
    return Error(cat("request targets session ", session_id->to_string(), ", but this worker owns ",
                     own_session.to_string()),
                 ErrorKind::protocol);
  return ok();
}

Response Response::success(std::string request_id, nlohmann::json result) {
  Response r;
  r.request_id = std::move(request_id);
  r.ok = true;
  r.result = std::move(result);
  return r;
}

Response Response::error(std::string request_id, std::string_view message) {
  Response r;
  r.request_id = std::move(request_id);
  r.ok = false;
  r.error_text = std::string(message);
  return r;
}

std::string Response::encode() const {
  ordered j = ordered::object();
  j["version"] = version;
  j["request_id"] = request_id;
  j["ok"] = ok;
  // Converting the generic result keeps its sorted key order.
  if (result) j["result"] = ordered(*result);
  if (error_text) j["error"] = *error_text;
  return json::to_compact(j);
}

Result<Response> Response::decode(std::string_view payload) {
  static constexpr Field kFields[] = {
      {"version", Presence::required}, {"request_id", Presence::required}, {"ok", Presence::required},
      {"result", Presence::optional},  {"error", Presence::optional},
  };
  json::Value v = TRY(json::parse(payload));
  Response r;
  StructReader reader("struct Response", kFields, StructReader::Unknown::skip);
  TRY(reader.read(v, [&](size_t k, const json::Value& e) -> Status {
    switch (k) {
      case 0: r.version = TRY(json::as_u16(e)); break;
      case 1: r.request_id = TRY(json::as_string(e)); break;
      case 2: r.ok = TRY(json::as_bool(e)); break;
      case 3: r.result = TRY(json::to_generic(e)); break;
      default: r.error_text = TRY(json::as_string(e)); break;
    }
    return vorsa::ok();  // (plain `ok` names the member here)
  }));
  return r;
}

Result<nlohmann::json> Response::into_result() && {
  if (ok) return result ? std::move(*result) : nlohmann::json(nullptr);
  return Error(error_text ? std::move(*error_text) : std::string("request failed"));
}

}  // namespace vorsa
