#include "messaging/envelope.hpp"

#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

namespace {

using json::StructReader;
using P = StructReader::Presence;

constexpr StructReader::Field kFromFields[] = {
    {"session_id", P::optional}, {"tag", P::optional},       {"engine", P::optional},
    {"profile", P::optional},    {"external", P::defaulted},
};

constexpr StructReader::Field kTagFields[] = {{"tag", P::required}, {"session_id", P::optional}};
constexpr StructReader::Field kBroadcastFields[] = {{"broadcast", P::required}};
constexpr StructReader::Field kEngineFields[] = {{"engine", P::required}};

constexpr StructReader::Field kEnvelopeFields[] = {
    {"schema_version", P::required}, {"id", P::required},     {"workspace", P::required},
    {"created_at", P::required},     {"from", P::required},   {"to", P::required},
    {"kind", P::defaulted},          {"reply_to", P::optional}, {"body", P::required},
    {"data", P::optional},           {"delivery", P::defaulted},
};

Result<Delivery> decode_delivery(const json::Value& v) {
  if (!v.is_string()) return json::invalid_type(v, "enum Delivery");
  if (v.str == "inbox") return Delivery::inbox;
  if (v.str == "pane") return Delivery::pane;
  return json::error_at(v.pos, cat("unknown variant `", v.str, "`, expected `inbox` or `pane`"));
}

Result<MessageFrom> decode_from(const json::Value& v) {
  MessageFrom f;
  TRY(StructReader("struct MessageFrom", kFromFields, StructReader::Unknown::skip)
          .read(v, [&](size_t i, const json::Value& m) -> Status {
            switch (i) {
              case 0: f.session_id = TRY(decode_uuid_value(m)); break;
              case 1: f.tag = TRY(json::as_string(m)); break;
              case 2: f.engine = TRY(json::as_string(m)); break;
              case 3: f.profile = TRY(json::as_string(m)); break;
              case 4: f.external = TRY(json::as_bool(m)); break;
            }
            return ok();
          }));
  return f;
}

// The addressee carries no tag of its own: the first variant whose required
// key is there with the right type wins, whatever else the object holds.
Result<Recipient> decode_recipient(const json::Value& v) {
  if (v.is_object()) {
    TagRecipient tag;
    if (StructReader("struct TagRecipient", kTagFields, StructReader::Unknown::skip)
            .read(v, [&](size_t i, const json::Value& m) -> Status {
              if (i == 0) tag.tag = TRY(json::as_string(m));
              if (i == 1) tag.session_id = TRY(decode_uuid_value(m));
              return ok();
            })) {
      return Recipient{std::move(tag)};
    }
    BroadcastRecipient broadcast;
    if (StructReader("struct BroadcastRecipient", kBroadcastFields, StructReader::Unknown::skip)
            .read(v, [&](size_t, const json::Value& m) -> Status {
              broadcast.broadcast = TRY(json::as_bool(m));
              return ok();
            })) {
      return Recipient{broadcast};
    }
    EngineRecipient engine;
    if (StructReader("struct EngineRecipient", kEngineFields, StructReader::Unknown::skip)
            .read(v, [&](size_t, const json::Value& m) -> Status {
              engine.engine = TRY(json::as_string(m));
              return ok();
            })) {
      return Recipient{std::move(engine)};
    }
  }
  return json::error_at(v.pos, "data did not match any variant of untagged enum Recipient");
}

template <typename J>
J from_object(const MessageFrom& f) {
  J o = J::object();
  if (f.session_id) o["session_id"] = f.session_id->to_string();
  if (f.tag) o["tag"] = *f.tag;
  if (f.engine) o["engine"] = *f.engine;
  if (f.profile) o["profile"] = *f.profile;
  if (f.external) o["external"] = true;
  return o;
}

template <typename J>
J recipient_object(const Recipient& to) {
  J o = J::object();
  if (const auto* t = std::get_if<TagRecipient>(&to)) {
    o["tag"] = t->tag;
    if (t->session_id) o["session_id"] = t->session_id->to_string();
  } else if (const auto* b = std::get_if<BroadcastRecipient>(&to)) {
    o["broadcast"] = b->broadcast;
  } else {
    o["engine"] = std::get<EngineRecipient>(to).engine;
  }
  return o;
}

// Members are added in declaration order: nlohmann::json sorts them (the
// file form), an ordered_json keeps that order (the print form).
template <typename J>
J envelope_object(const MessageEnvelope& e) {
  J o = J::object();
  o["schema_version"] = e.schema_version;
  o["id"] = e.id.to_string();
  o["workspace"] = e.workspace;
  o["created_at"] = e.created_at;
  o["from"] = from_object<J>(e.from);
  o["to"] = recipient_object<J>(e.to);
  o["kind"] = e.kind;
  if (e.reply_to) o["reply_to"] = e.reply_to->to_string();
  o["body"] = e.body;
  if (e.data) o["data"] = J(*e.data);
  o["delivery"] = delivery_name(e.delivery);
  return o;
}

std::string pretty_without_newline(const nlohmann::ordered_json& j) {
  std::string text = json::to_pretty(j);
  text.pop_back();
  return text;
}

}  // namespace

Result<Uuid> decode_uuid_value(const json::Value& v) {
  std::string text = TRY(json::as_string(v));
  auto id = Uuid::parse(text);
  if (!id) return json::error_at(v.pos, cat("UUID parsing failed: ", id.error().to_string()));
  return *id;
}

std::string_view delivery_name(Delivery delivery) { return delivery == Delivery::pane ? "pane" : "inbox"; }

std::string default_kind() { return "note"; }

Result<std::string> envelope_file_form(const MessageEnvelope& envelope) {
  if (!is_valid_utf8(envelope.workspace)) return Error("path contains invalid UTF-8 characters");
  return json::to_pretty(envelope_object<nlohmann::json>(envelope));
}

Result<MessageEnvelope> parse_envelope(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  MessageEnvelope e;
  TRY(StructReader("struct MessageEnvelope", kEnvelopeFields, StructReader::Unknown::skip)
          .read(v, [&](size_t i, const json::Value& m) -> Status {
            switch (i) {
              case 0: e.schema_version = TRY(json::as_u32(m)); break;
              case 1: e.id = TRY(decode_uuid_value(m)); break;
              case 2: e.workspace = TRY(json::as_string(m)); break;
              case 3: e.created_at = TRY(json::as_u64(m)); break;
              case 4: e.from = TRY(decode_from(m)); break;
              case 5: e.to = TRY(decode_recipient(m)); break;
              case 6: e.kind = TRY(json::as_string(m)); break;
              case 7: e.reply_to = TRY(decode_uuid_value(m)); break;
              case 8: e.body = TRY(json::as_string(m)); break;
              case 9: e.data = TRY(json::to_generic(m)); break;
              case 10: e.delivery = TRY(decode_delivery(m)); break;
            }
            return ok();
          }));
  return e;
}

nlohmann::ordered_json envelope_print_json(const MessageEnvelope& envelope) {
  return envelope_object<nlohmann::ordered_json>(envelope);
}

nlohmann::ordered_json gc_report_print_json(const GcReport& report) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["removed"] = report.removed;
  o["remaining"] = report.remaining;
  return o;
}

std::string print_form(const MessageEnvelope& envelope) {
  return pretty_without_newline(envelope_print_json(envelope));
}

std::string print_form(const std::vector<MessageEnvelope>& envelopes) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& e : envelopes) a.push_back(envelope_print_json(e));
  return pretty_without_newline(a);
}

std::string print_form(const GcReport& report) { return pretty_without_newline(gc_report_print_json(report)); }

}  // namespace vorsa
