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

// The tables of the results read one member at a time.
const auto& member_table(PingResult*) { return kPingResult; }
const auto& member_table(AttachReply*) { return kAttachReply; }
const auto& member_table(StatusResult*) { return kStatusAdded; }

Result<PingResult> read_result(const json::Value& v, PingResult*) { return kPingResult.decode(v); }
Result<ByteCountResult> read_result(const json::Value& v, ByteCountResult*) { return kByteCount.decode(v); }
Result<AttachReply> read_result(const json::Value& v, AttachReply*) { return kAttachReply.decode(v); }
Result<ResizeResult> read_result(const json::Value& v, ResizeResult*) { return kResizeResult.decode(v); }
Result<KillResult> read_result(const json::Value& v, KillResult*) { return kKillResult.decode(v); }

Result<StatusResult> read_result(const json::Value& v, StatusResult*) {
  StatusResult out;
  TRY(json::read_parts(v, "struct StatusResult", Unknown::skip,
                       {session_record_part(out.record), kStatusAdded.part(out)}, Naming::keyed));
  return out;
}

Result<SessionRecord> read_result(const json::Value& v, SessionRecord*) {
  SessionRecord out;
  TRY(json::read_parts(v, "struct SessionRecord", Unknown::skip, {session_record_part(out)}, Naming::keyed));
  return out;
}

}  // namespace

nlohmann::json to_json_value(const PingResult& r) { return kPingResult.write<nlohmann::json>(r); }
nlohmann::json to_json_value(const ByteCountResult& r) { return kByteCount.write<nlohmann::json>(r); }
nlohmann::json to_json_value(const AttachReply& r) { return kAttachReply.write<nlohmann::json>(r); }
nlohmann::json to_json_value(const ResizeResult& r) { return kResizeResult.write<nlohmann::json>(r); }
nlohmann::json to_json_value(const KillResult& r) { return kKillResult.write<nlohmann::json>(r); }

Result<nlohmann::json> to_json_value(const StatusResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  TRY(write_session_record_members(out, r.record));
  kStatusAdded.write_members(out, r);
  return nlohmann::json(out);
}

template <class Op>
Result<ResultOf<Op>> decode_result(const nlohmann::json& result) {
  return read_result(json::from_generic(result), static_cast<ResultOf<Op>*>(nullptr))
      .context(cat("decode ", operation_name(Op{}), " result"));
}

template <auto Member>
std::optional<json::MemberValue<Member>> read_result_member(const nlohmann::json& result) {
  using R = decltype(json::detail::record_of(Member));
  return member_table(static_cast<R*>(nullptr)).template read_member<Member>(json::from_generic(result));
}

template std::optional<bool> read_result_member<&AttachReply::screen>(const nlohmann::json&);
template std::optional<bool> read_result_member<&PingResult::pong>(const nlohmann::json&);
template std::optional<std::string> read_result_member<&PingResult::id>(const nlohmann::json&);
template std::optional<nlohmann::json> read_result_member<&StatusResult::cgroup>(const nlohmann::json&);
template std::optional<std::string> read_result_member<&StatusResult::foreground_command>(const nlohmann::json&);
template std::optional<std::string> read_result_member<&StatusResult::history_persistence_error>(const nlohmann::json&);
template std::optional<std::string> read_result_member<&StatusResult::record_persistence_error>(const nlohmann::json&);

template Result<PingResult> decode_result<op::Ping>(const nlohmann::json&);
template Result<StatusResult> decode_result<op::Status>(const nlohmann::json&);
template Result<ByteCountResult> decode_result<op::Send>(const nlohmann::json&);
template Result<ByteCountResult> decode_result<op::Capture>(const nlohmann::json&);
template Result<AttachReply> decode_result<op::Attach>(const nlohmann::json&);
template Result<ResizeResult> decode_result<op::Resize>(const nlohmann::json&);
template Result<KillResult> decode_result<op::Kill>(const nlohmann::json&);
template Result<SessionRecord> decode_result<op::Rename>(const nlohmann::json&);
template Result<ByteCountResult> decode_result<op::CaptureScreen>(const nlohmann::json&);
template Result<SessionRecord> decode_result<op::ReportState>(const nlohmann::json&);

}  // namespace vorsa
