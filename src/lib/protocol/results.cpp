/*
 * Reads the generic JSON result of a response into the struct its operation declares, and writes
 * two of those structs back as JSON. Strict decodes report an error, lenient readings give a value
 * in every case; both are overloads chosen by a null pointer of the result type, which is never
 * dereferenced. decode_result is always strict, while read_result follows the operation's own
 * declaration. The rows of the operation list instantiate both at the end.
 */
#include "lib/protocol/results.hpp"

#include "lib/base/json.hpp"

namespace vorsa {

constinit const json::Record<PingResult, 2> PingResult::kFields("struct PingResult",
                                                                {json::field<&PingResult::id>("id"),
                                                                 json::field<&PingResult::pong>("pong")},
                                                                json::Unknown::skip, json::Naming::keyed);
constinit const json::Record<ByteCountResult, 1> ByteCountResult::kFields(
    "struct ByteCountResult", {json::field<&ByteCountResult::bytes>("bytes")}, json::Unknown::skip,
    json::Naming::keyed);
constinit const json::Record<AttachReply, 3> AttachReply::kFields(
    "struct AttachReply",
    {
        json::field<&AttachReply::attached>("attached"),
        json::field<&AttachReply::history_bytes>("history_bytes"),
        json::field<&AttachReply::screen>("screen"),
    },
    json::Unknown::skip, json::Naming::keyed);
constinit const json::Record<ResizeResult> ResizeResult::kFields("struct ResizeResult");
constinit const json::Record<KillResult, 1> KillResult::kFields("struct KillResult",
                                                                {json::field<&KillResult::signalled>("signalled")},
                                                                json::Unknown::skip, json::Naming::keyed);

namespace {

using json::field;
using json::Naming;
using json::Unknown;

// The members the status result adds to the record's.
constexpr json::Field<StatusResult> kStatusAddedFields[] = {
    field<&StatusResult::cgroup>("cgroup"),
    field<&StatusResult::foreground_command>("foreground_command"),
    field<&StatusResult::history_persistence_error>("history_persistence_error"),
    field<&StatusResult::record_persistence_error>("record_persistence_error"),
};
// Covers the added members alone; the session record's own members come from session_record_part,
// and both sets lie side by side in one object.
constexpr json::Record kStatusAdded("struct StatusResult", kStatusAddedFields, Unknown::skip, Naming::keyed);

// A result declared with a table reads through it; the others, read in
// parts, by hand below.
template <class R>
concept ResultWithTable = requires {
  R::kFields;
};

// The strict decodes.
template <ResultWithTable R>
Result<R> decode_strictly(const json::Value& v, R*) {
  return R::kFields.decode(v);
}

Result<StatusResult> decode_strictly(const json::Value& v, StatusResult*) {
  StatusResult out;
  // The record has to exist before the read, which fills it through this reference. After a
  // successful strict decode it is therefore present.
  SessionRecord& record = out.record.emplace();
  TRY(json::read_parts(v, "struct StatusResult", Unknown::skip, {session_record_part(record), kStatusAdded.part(out)},
                       Naming::keyed));
  return out;
}

Result<SessionRecord> decode_strictly(const json::Value& v, SessionRecord*) {
  SessionRecord out;
  TRY(json::read_parts(v, "struct SessionRecord", Unknown::skip, {session_record_part(out)}, Naming::keyed));
  return out;
}

// An empty object is a worker's "none kept"; anything else must be a whole
// record.
Result<EnteredLinesResult> decode_strictly(const json::Value& v, EnteredLinesResult*) {
  if (v.is_object() && v.members.empty()) return EnteredLinesResult{};
  return EnteredLinesResult{TRY(EnteredLines::decode(v))};
}

// The lenient readings.
template <ResultWithTable R>
R read_leniently(const json::Value& v, R*) {
  return R::kFields.decode_lenient(v);
}

// The record whole or not at all, the added members one by one.
StatusResult read_leniently(const json::Value& v, StatusResult*) {
  StatusResult out = kStatusAdded.decode_lenient(v);
  // If this decode fails, its error is dropped and out.record stays empty, while the added members
  // already read are kept.
  if (auto record = decode_strictly(v, static_cast<SessionRecord*>(nullptr))) out.record = std::move(*record);
  return out;
}

// A record that fails to decode reads as none kept, the same value an empty object gives.
EnteredLinesResult read_leniently(const json::Value& v, EnteredLinesResult* type) {
  auto read = decode_strictly(v, type);
  return read ? std::move(*read) : EnteredLinesResult{};
}

// Used for the answer to ReportState. Rename has the same answer type but declares itself strict,
// so read_result sends it through decode_strictly.
SessionRecord read_leniently(const json::Value& v, SessionRecord*) {
  SessionRecord out;
  json::read_parts_leniently(v, {session_record_part(out)});
  return out;
}

}  // namespace

// No record becomes an empty object, the form decode_strictly takes back as none kept.
nlohmann::json to_json_value(const EnteredLinesResult& r) {
  return r.lines ? r.lines->to_json_value() : nlohmann::json::object();
}

// Without a record only the added members are written; a record that cannot be written fails the
// whole conversion.
Result<nlohmann::json> to_json_value(const StatusResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (r.record) TRY(write_session_record_members(out, *r.record));
  kStatusAdded.write_members(out, r);
  // nlohmann::json sorts object keys, so the order of the writes above does not reach the wire.
  return nlohmann::json(out);
}

template <class Op>
Result<ResultOf<Op>> decode_result(const nlohmann::json& result) {
  // Op{} is built only to look up the name for the error's context, such as "decode ping result".
  return decode_strictly(json::from_generic(result), static_cast<ResultOf<Op>*>(nullptr))
      .context(cat("decode ", operation_name(Op{}), " result"));
}

// Only a strict operation can return an error from here; the lenient branch wraps a plain value.
template <class Op>
Result<ResultOf<Op>> read_result(const nlohmann::json& result) {
  if constexpr (result_reading<Op>() == ResultReading::strict) {
    return decode_result<Op>(result);
  } else {
    return read_leniently(json::from_generic(result), static_cast<ResultOf<Op>*>(nullptr));
  }
}

#define VORSA_INSTANTIATE_READERS(Type, name, Answer)                                 \
  template Result<ResultOf<op::Type>> decode_result<op::Type>(const nlohmann::json&); \
  template Result<ResultOf<op::Type>> read_result<op::Type>(const nlohmann::json&);
// The template bodies are visible in this file alone, so other files can link only to the
// instantiations made here. A row whose answer type has no matching overloads fails to compile at
// this point.
VORSA_CONTROL_OPERATIONS(VORSA_INSTANTIATE_READERS)
#undef VORSA_INSTANTIATE_READERS

}  // namespace vorsa
