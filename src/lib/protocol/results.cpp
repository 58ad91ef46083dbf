#include "lib/protocol/results.hpp"

#include "lib/base/json.hpp"

namespace vorsa {

namespace {

using json::field;
using json::Naming;
using json::Unknown;

constexpr json::Field<PingResult> kPingResultFields[] = {
    field<&PingResult::id>("id"),
    field<&PingResult::pong>("pong"),
};
constexpr json::Record kPingResult("struct PingResult", kPingResultFields, Unknown::skip, Naming::keyed);

// The members the status result adds to the record's.
constexpr json::Field<StatusResult> kStatusAddedFields[] = {
    field<&StatusResult::cgroup>("cgroup"),
    field<&StatusResult::foreground_command>("foreground_command"),
    field<&StatusResult::history_persistence_error>("history_persistence_error"),
    field<&StatusResult::record_persistence_error>("record_persistence_error"),
};
constexpr json::Record kStatusAdded("struct StatusResult", kStatusAddedFields, Unknown::skip, Naming::keyed);

constexpr json::Field<ByteCountResult> kByteCountFields[] = {field<&ByteCountResult::bytes>("bytes")};
constexpr json::Record kByteCount("struct ByteCountResult", kByteCountFields, Unknown::skip, Naming::keyed);

constexpr json::Field<AttachReply> kAttachReplyFields[] = {
    field<&AttachReply::attached>("attached"),
    field<&AttachReply::history_bytes>("history_bytes"),
    field<&AttachReply::screen>("screen"),
};
constexpr json::Record kAttachReply("struct AttachReply", kAttachReplyFields, Unknown::skip, Naming::keyed);

constexpr json::Record<ResizeResult> kResizeResult("struct ResizeResult");

constexpr json::Field<KillResult> kKillResultFields[] = {field<&KillResult::signalled>("signalled")};
constexpr json::Record kKillResult("struct KillResult", kKillResultFields, Unknown::skip, Naming::keyed);

// The table of each plain result: every one but the status result, which
// adds its members to the record's, and the record, read in parts.
constexpr const auto& table(PingResult*) { return kPingResult; }
constexpr const auto& table(ByteCountResult*) { return kByteCount; }
constexpr const auto& table(AttachReply*) { return kAttachReply; }
constexpr const auto& table(ResizeResult*) { return kResizeResult; }
constexpr const auto& table(KillResult*) { return kKillResult; }

// The strict decodes.
template <class R>
Result<R> decode_strictly(const json::Value& v, R* type) {
  return table(type).decode(v);
}

Result<StatusResult> decode_strictly(const json::Value& v, StatusResult*) {
  StatusResult out;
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
template <class R>
R read_leniently(const json::Value& v, R* type) {
  return table(type).decode_lenient(v);
}

// The record whole or not at all, the added members one by one.
StatusResult read_leniently(const json::Value& v, StatusResult*) {
  StatusResult out = kStatusAdded.decode_lenient(v);
  if (auto record = decode_strictly(v, static_cast<SessionRecord*>(nullptr))) out.record = std::move(*record);
  return out;
}

EnteredLinesResult read_leniently(const json::Value& v, EnteredLinesResult* type) {
  auto read = decode_strictly(v, type);
  return read ? std::move(*read) : EnteredLinesResult{};
}

SessionRecord read_leniently(const json::Value& v, SessionRecord*) {
  SessionRecord out;
  json::read_parts_leniently(v, {session_record_part(out)});
  return out;
}

}  // namespace

nlohmann::json to_json_value(const PingResult& r) { return kPingResult.write<nlohmann::json>(r); }
nlohmann::json to_json_value(const ByteCountResult& r) { return kByteCount.write<nlohmann::json>(r); }
nlohmann::json to_json_value(const AttachReply& r) { return kAttachReply.write<nlohmann::json>(r); }
nlohmann::json to_json_value(const ResizeResult& r) { return kResizeResult.write<nlohmann::json>(r); }
nlohmann::json to_json_value(const KillResult& r) { return kKillResult.write<nlohmann::json>(r); }

nlohmann::json to_json_value(const EnteredLinesResult& r) {
  return r.lines ? r.lines->to_json_value() : nlohmann::json::object();
}

Result<nlohmann::json> to_json_value(const StatusResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (r.record) TRY(write_session_record_members(out, *r.record));
  kStatusAdded.write_members(out, r);
  return nlohmann::json(out);
}

template <class Op>
Result<ResultOf<Op>> decode_result(const nlohmann::json& result) {
  return decode_strictly(json::from_generic(result), static_cast<ResultOf<Op>*>(nullptr))
      .context(cat("decode ", operation_name(Op{}), " result"));
}

template <class Op>
Result<ResultOf<Op>> read_result(const nlohmann::json& result) {
  // Rename's answer is the record the command shows: it must be whole.
  if constexpr (std::is_same_v<Op, op::Rename>) {
    return decode_result<Op>(result);
  } else {
    return read_leniently(json::from_generic(result), static_cast<ResultOf<Op>*>(nullptr));
  }
}

#define VORSA_INSTANTIATE_READERS(Type, name, Answer)                                 \
  template Result<ResultOf<op::Type>> decode_result<op::Type>(const nlohmann::json&); \
  template Result<ResultOf<op::Type>> read_result<op::Type>(const nlohmann::json&);
VORSA_CONTROL_OPERATIONS(VORSA_INSTANTIATE_READERS)
#undef VORSA_INSTANTIATE_READERS

}  // namespace vorsa
