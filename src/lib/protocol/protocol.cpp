/*
 * Turns control requests and responses into compact JSON and back. A request's envelope and its
 * operation's fields share one flat object: encoding writes the envelope, "op", then the fields of
 * the variant's active alternative, while decoding reads "op" first to choose the alternative and
 * then both field tables in one pass. The names and the variant expand from the same rows, so an
 * index found by decode_message_tag selects the matching type. Decoding does not judge the version
 * or the session; check_envelope does, and has to be called separately.
 */
#include "lib/protocol/protocol.hpp"

#include <array>
#include <utility>
#include <variant>

namespace vorsa {

namespace {

using json::field;
using OrderedJson = nlohmann::ordered_json;

#define VORSA_OPERATION_NAME(Type, name, Answer) name,
// In row order, so an operation's variant index is also its index here: Ping is 0, Send is 2,
// EnteredLines is 10. Moving a row changes the index form of "op" on the wire.
constexpr std::string_view kOperationNames[] = {VORSA_CONTROL_OPERATIONS(VORSA_OPERATION_NAME)};
#undef VORSA_OPERATION_NAME
// Compares the counts only; the order agrees because both lists expand the same rows.
static_assert(std::size(kOperationNames) == std::variant_size_v<Operation>);

// A session id: a UUID string; a refused one is reported as the parser's
// error alone.
constexpr json::UuidWording kSessionIdWording{"a UUID string", ""};
using SessionIdCodec = json::UuidCodec<kSessionIdWording>;

// The envelope comes first, then "op", then the chosen operation's fields:
// one pass of read_parts over the whole object then finds missing, repeated
// and ill-typed keys at both levels.
constexpr json::Field<Request> kRequestEnvelopeFields[] = {
    field<&Request::version>("version"),
    field<&Request::request_id>("request_id"),
    field<&Request::session_id, SessionIdCodec>("session_id"),
};
// Lets read_parts know "op" as a key of the request although no table has a member for it: decode
// has taken its value before the fields are read.
constexpr json::StructReader::Field kOpTag[] = {{"op", json::Presence::required}};
constexpr std::string_view kRequestRecord = "struct Request";
constexpr json::Record kRequestEnvelope(kRequestRecord, kRequestEnvelopeFields, json::Unknown::skip);

constexpr json::Field<Response> kResponseFields[] = {
    field<&Response::version>("version"), field<&Response::request_id>("request_id"), field<&Response::ok>("ok"),
    field<&Response::result>("result"),   field<&Response::error_text>("error"),
};
constexpr json::Record kResponse("struct Response", kResponseFields, json::Unknown::skip);

}  // namespace

namespace op {
// constinit has these tables initialised at compile time, so code that runs during another file's
// static initialisation cannot meet one that is still unfilled.
constinit const json::Record<Ping> Ping::kFields(kRequestRecord);
constinit const json::Record<Status> Status::kFields(kRequestRecord);
constinit const json::Record<Send, 1> Send::kFields(kRequestRecord, {field<&Send::bytes>("bytes")},
                                                    json::Unknown::skip);
constinit const json::Record<Capture, 1> Capture::kFields(kRequestRecord,
                                                          {field<&Capture::max_bytes>("max_bytes").null_when_absent()},
                                                          json::Unknown::skip);
constinit const json::Record<Attach, 4> Attach::kFields(
    kRequestRecord,
    {
        field<&Attach::history_bytes>("history_bytes").null_when_absent(),
        field<&Attach::want_screen>("want_screen").defaulted(),
        field<&Attach::rows>("rows").null_when_absent(),
        field<&Attach::cols>("cols").null_when_absent(),
    },
    json::Unknown::skip);
constinit const json::Record<Resize, 2> Resize::kFields(kRequestRecord,
                                                        {field<&Resize::rows>("rows"), field<&Resize::cols>("cols")},
                                                        json::Unknown::skip);
constinit const json::Record<Kill, 2> Kill::kFields(
    kRequestRecord, {field<&Kill::signal>("signal"), field<&Kill::grace_ms>("grace_ms")}, json::Unknown::skip);
constinit const json::Record<Rename, 2> Rename::kFields(
    kRequestRecord, {field<&Rename::workspace>("workspace"), field<&Rename::tag>("tag")}, json::Unknown::skip);
constinit const json::Record<CaptureScreen, 1> CaptureScreen::kFields(kRequestRecord,
                                                                      {field<&CaptureScreen::plain>("plain")},
                                                                      json::Unknown::skip);
constinit const json::Record<ReportState, 1> ReportState::kFields(kRequestRecord, {field<&ReportState::state>("state")},
                                                                  json::Unknown::skip);
constinit const json::Record<EnteredLines> EnteredLines::kFields(kRequestRecord);
}  // namespace op

// Works in two steps: the form of the message gives the tag's value, then the value is matched by
// name or, where allowed, by number. With the operation names, "send" and 2 both give 2, while 11
// is refused because the last index is 10.
Result<size_t> decode_message_tag(const json::Value& v, std::string_view key, std::span<const std::string_view> names,
                                  bool index_allowed) {
  const json::Value* tag = nullptr;
  if (v.is_array()) {
    if (v.items.empty()) return json::error_at(v.pos, cat("invalid length 0, expected tag `", key, "`"));
    tag = &v.items.front();
  } else if (v.is_object()) {
    // Runs on after a match, since a second tag has to be an error and not a silent choice between
    // two variants. The error points at the repeated key, not at the first one.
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
    return json::unknown_variant(tag->pos, tag->str, names);
  }
  // Numbers of another kind, and every number when indexes are not allowed, fall through to the
  // type error at the end.
  if (index_allowed && tag->type == json::Type::number && tag->num == json::Value::Num::unsigned_int) {
    // Compared before the cast, so a huge number is refused and cannot be narrowed into a valid
    // index.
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

// The order of these writes is the key order on the wire, because ordered_json keeps insertion
// order. A resize to 24 by 80 ends in "op":"resize","rows":24,"cols":80; a sorting object would
// put "cols" ahead of "op".
std::string Request::encode() const {
  OrderedJson j = OrderedJson::object();
  kRequestEnvelope.write_members(j, *this);
  j["op"] = operation_name(op);
  std::visit([&](const auto& o) { o.kFields.write_members(j, o); }, op);
  return json::to_compact(j);
}

Result<Request> Request::decode(std::string_view payload) {
  json::Value v = TRY(json::parse(payload));
  // Only the object form: the worker never accepts the positional one.
  if (!v.is_object()) return json::invalid_type(v, kRequestRecord);

  // Find the operation first: it decides which other keys are fields.
  Request r;
  // Puts an alternative with default field values into r.op, which the visit below fills in place.
  // An index is accepted here as well as a name.
  r.op = json::default_alternative<Operation>(TRY(decode_message_tag(v, "op", kOperationNames, true)));
  // Both parts write straight into r, since o is the alternative held in r.op. If the read fails,
  // TRY returns the error and the partly filled request is dropped.
  TRY(std::visit(
      [&](auto& o) {
        return json::read_parts(v, kRequestRecord, json::Unknown::skip,
                                {kRequestEnvelope.part(r), json::Part::already_read(kOpTag), o.kFields.part(o)});
      },
      r.op));
  return r;
}

// A request wrong in several ways gets the first refusal only: version, then missing session, then
// foreign session. A missing id passes decode as an optional field and is refused here, before the
// comparison dereferences it.
Status Request::check_envelope(const Uuid& own_session) const {
  if (version != kProtocolVersion) return Error("unsupported protocol version", ErrorKind::protocol);
  if (!session_id) return Error("request omitted session_id; upgrade the vorsa client", ErrorKind::protocol);
  if (*session_id != own_session)
    return Error(
        cat("request targets session ", session_id->to_string(), ", but this worker owns ", own_session.to_string()),
        ErrorKind::protocol);
  return ok();
}

// The result is stored even when it is JSON null, so a successful response has a value in
// `result`.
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

// A generic result keeps its sorted key order.
std::string Response::encode() const { return json::to_compact(kResponse.write(*this)); }

Result<Response> Response::decode(std::string_view payload) { return kResponse.decode(TRY(json::parse(payload))); }

// Moves the result or the text out, so it is callable only on an expiring response, which should
// not be read afterwards. `ok` alone decides: an error text beside a true `ok` is ignored, and so
// is a result beside a false one.
Result<nlohmann::json> Response::into_result() && {
  if (ok) return result ? std::move(*result) : nlohmann::json(nullptr);
  return Error(error_text ? std::move(*error_text) : std::string("request failed"));
}

}  // namespace vorsa
