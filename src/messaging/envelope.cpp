/*
 * Maps message envelopes and collection reports to and from JSON through constant field tables,
 * one per record type. The same envelope table serves the reader, the file form and the print
 * form, so a member added to it appears in all three. Only the JSON type differs on writing:
 * nlohmann::json sorts its keys for the file, while ordered_json keeps the table's order for
 * printing. Two codecs cover what a plain table cannot express, the delivery names and the
 * untagged recipient.
 */
#include "messaging/envelope.hpp"

#include "lib/base/json.hpp"
#include "messaging/mailbox_json.hpp"

namespace vorsa {

namespace {

using json::field;

struct DeliveryCodec {
  static Result<Delivery> read(const json::Value& v) {
    // The type is checked first so that a number or an object is reported as a wrong type, and
    // only a string reaches the lookup that can fail on an unknown name.
    if (!v.is_string()) return json::invalid_type(v, "enum Delivery");
    return json::enum_value<Delivery>(v.str, v.pos);
  }
  static void write(nlohmann::ordered_json& slot, Delivery delivery) { slot = delivery_name(delivery); }
};

constexpr json::Field<MessageFrom> kFromFields[] = {
    field<&MessageFrom::session_id>("session_id"),
    field<&MessageFrom::tag>("tag"),
    field<&MessageFrom::engine>("engine"),
    field<&MessageFrom::profile>("profile"),
    field_unless_initial<&MessageFrom::external>("external"),
};
constexpr json::Record kFrom("struct MessageFrom", kFromFields, json::Unknown::skip);

constexpr json::Field<TagRecipient> kTagFields[] = {
    field<&TagRecipient::tag>("tag"),
    field<&TagRecipient::session_id>("session_id"),
};
constexpr json::Record kTag("struct TagRecipient", kTagFields, json::Unknown::skip);
constexpr json::Field<BroadcastRecipient> kBroadcastFields[] = {field<&BroadcastRecipient::broadcast>("broadcast")};
constexpr json::Record kBroadcast("struct BroadcastRecipient", kBroadcastFields, json::Unknown::skip);
constexpr json::Field<EngineRecipient> kEngineFields[] = {field<&EngineRecipient::engine>("engine")};
constexpr json::Record kEngine("struct EngineRecipient", kEngineFields, json::Unknown::skip);

// The addressee carries no tag of its own: it is the first variant, in
// declaration order, whose table reads the object, whatever else it holds.
struct RecipientCodec {
  static Result<Recipient> read(const json::Value& v) {
    if (v.is_object()) {
      // The order of these attempts decides ambiguous objects: {"tag": "a", "broadcast": true}
      // becomes a TagRecipient, and {"broadcast": true, "engine": "x"} a BroadcastRecipient. The
      // error of a failed attempt is dropped, so when none fits the caller sees only the general
      // message below, at the position of the value.
      if (auto tag = kTag.decode(v)) return Recipient{std::move(tag).value()};
      if (auto broadcast = kBroadcast.decode(v)) return Recipient{std::move(broadcast).value()};
      if (auto engine = kEngine.decode(v)) return Recipient{std::move(engine).value()};
    }
    return json::error_at(v.pos, "data did not match any variant of untagged enum Recipient");
  }
  static void write(nlohmann::ordered_json& slot, const Recipient& to) {
    // The slot is made an empty object first, because the tables below only add their members to
    // it.
    slot = nlohmann::ordered_json::object();
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          // Each branch is compiled only for its own alternative, as a table accepts just the
          // record type it was built for. A new alternative needs a branch here and an attempt in
          // read, or it would be written as {}.
          if constexpr (std::is_same_v<T, TagRecipient>) kTag.write_members(slot, r);
          if constexpr (std::is_same_v<T, BroadcastRecipient>) kBroadcast.write_members(slot, r);
          if constexpr (std::is_same_v<T, EngineRecipient>) kEngine.write_members(slot, r);
        },
        to);
  }
};

using E = MessageEnvelope;
// The order of the rows is the order of the printed members, so moving a row changes the print
// form but not the file form, whose keys are sorted.
constexpr json::Field<MessageEnvelope> kEnvelopeFields[] = {
    field<&E::schema_version>("schema_version"),
    field<&E::id>("id"),
    field<&E::workspace, json::PathCodec>("workspace"),
    field<&E::created_at>("created_at"),
    field<&E::from, json::RecordCodec<kFrom>>("from"),
    field<&E::to, RecipientCodec>("to"),
    field<&E::kind>("kind").defaulted(),
    field<&E::reply_to>("reply_to"),
    field<&E::body>("body"),
    field<&E::data>("data"),
    field<&E::delivery, DeliveryCodec>("delivery").defaulted(),
};
constexpr json::Record kEnvelope("struct MessageEnvelope", kEnvelopeFields, json::Unknown::skip);

constexpr json::Field<GcReport> kGcReportFields[] = {
    field<&GcReport::removed>("removed"),
    field<&GcReport::remaining>("remaining"),
    field<&GcReport::removed_unread>("removed_unread"),
};
constexpr json::Record kGcReport("struct GcReport", kGcReportFields, json::Unknown::skip);

}  // namespace

std::string default_kind() { return "note"; }

Result<std::string> envelope_file_form(const MessageEnvelope& envelope) {
  // The check comes before the write because write returns a bare JSON value and has no way to
  // report a failure.
  TRY(kEnvelope.check(envelope));
  return json::to_pretty(kEnvelope.write<nlohmann::json>(envelope));
}

Result<MessageEnvelope> parse_envelope(std::string_view text) { return kEnvelope.decode(TRY(json::parse(text))); }

nlohmann::ordered_json print_form(const MessageEnvelope& envelope) { return kEnvelope.write(envelope); }

nlohmann::ordered_json print_form(const std::vector<MessageEnvelope>& envelopes) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& e : envelopes) a.push_back(kEnvelope.write(e));
  return a;
}

nlohmann::ordered_json print_form(const GcReport& report) { return kGcReport.write(report); }

}  // namespace vorsa
