/*
 * Turns attach-stream messages into compact JSON and back, driven by constant tables. Each
 * alternative of a message variant has a name and a record of its fields; table() maps an
 * alternative's type to its record. Encoding writes the tag chosen by the variant's index, then
 * lets the record add the fields. Decoding reads the tag first, makes the matching alternative
 * with default values, then fills it through the same record, so both directions share one
 * description of the fields.
 */
#include "lib/protocol/attach_message.hpp"

#include <array>
#include <variant>

#include "lib/base/json.hpp"
#include "lib/protocol/protocol.hpp"

namespace vorsa {

namespace {

using json::field;
using OrderedJson = nlohmann::ordered_json;

// Indexed by the variant's index(), so the order must be that of AttachControl::message: a Signal
// has index 1 and is written as "signal". Reordering one side alone would tag messages with
// another variant's name.
constexpr std::array<std::string_view, 3> kControlNames = {"resize", "signal", "detach"};
// The same rule holds against ServerEvent::message.
constexpr std::array<std::string_view, 3> kEventNames = {"exit", "error", "layout"};

// The tag comes first, then the variant's own fields, all required: one pass
// of read_parts finds missing, repeated and ill-typed keys, and reads the
// positional form the same way.
constexpr json::StructReader::Field kControlTag[] = {{"op", json::Presence::required}};
constexpr json::StructReader::Field kEventTag[] = {{"event", json::Presence::required}};
constexpr std::string_view kControlRecord = "internally tagged enum AttachControl";
constexpr std::string_view kEventRecord = "internally tagged enum ServerEvent";

constexpr json::Field<control::Resize> kControlResizeFields[] = {
    field<&control::Resize::rows>("rows"),
    field<&control::Resize::cols>("cols"),
};
constexpr json::Field<control::Signal> kSignalFields[] = {field<&control::Signal::signal>("signal")};
constexpr json::Field<event::Exit> kExitEventFields[] = {field<&event::Exit::exit>("exit")};
constexpr json::Field<event::Error> kErrorFields[] = {
    field<&event::Error::message>("message"),
    field<&event::Error::fell_behind>("fell_behind"),
};
constexpr json::Field<event::Layout> kLayoutFields[] = {
    field<&event::Layout::alt_screen>("alt_screen"),
    field<&event::Layout::margins_reset>("margins_reset"),
    field<&event::Layout::erase_reset>("erase_reset"),
};

constexpr json::Record kControlResize(kControlRecord, kControlResizeFields, json::Unknown::skip);
constexpr json::Record kSignal(kControlRecord, kSignalFields, json::Unknown::skip);
// Detach ignores every other key; the reader still refuses a second tag.
constexpr json::Record<control::Detach> kDetach(kControlRecord);
constexpr json::Record kExitEvent(kEventRecord, kExitEventFields, json::Unknown::skip);
constexpr json::Record kError(kEventRecord, kErrorFields, json::Unknown::skip);
constexpr json::Record kLayout(kEventRecord, kLayoutFields, json::Unknown::skip);

// The overload is chosen by the alternative's static type inside std::visit; an alternative added
// to a variant without one here does not compile.
constexpr const auto& table(const control::Resize&) { return kControlResize; }
constexpr const auto& table(const control::Signal&) { return kSignal; }
constexpr const auto& table(const control::Detach&) { return kDetach; }
constexpr const auto& table(const event::Exit&) { return kExitEvent; }
constexpr const auto& table(const event::Error&) { return kError; }
constexpr const auto& table(const event::Layout&) { return kLayout; }

// {"<tag key>":"<name>", <the variant's fields>}
template <class Variant>
std::string encode_tagged(std::string_view key, std::string_view name, const Variant& message) {
  // Ordered, since a plain nlohmann::json object sorts its keys and the tag would not come first:
  // "cols" would precede "op".
  OrderedJson j = OrderedJson::object();
  j[std::string(key)] = name;
  std::visit([&](const auto& m) { table(m).write_members(j, m); }, message);
  return json::to_compact(j);
}

template <class Variant>
Result<Variant> decode_tagged(std::string_view payload, std::string_view key, std::span<const std::string_view> names,
                              std::span<const json::StructReader::Field> tag, std::string_view record) {
  json::Value v = TRY(json::parse(payload));
  // The tag decides which alternative is created, so it has to be read before any field.
  Variant out = json::default_alternative<Variant>(TRY(decode_message_tag(v, key, names, false)));
  TRY(std::visit(
      [&](auto& m) {
        // The tag stays in the list of parts though already read, so it keeps its place: in
        // ["resize",50,132] it is element 0, and rows and cols take 50 and 132.
        return json::read_parts(v, record, json::Unknown::skip, {json::Part::already_read(tag), table(m).part(m)});
      },
      out));
  return out;
}

}  // namespace

std::string AttachControl::encode() const { return encode_tagged("op", kControlNames[message.index()], message); }

Result<AttachControl> AttachControl::decode(std::string_view payload) {
  using Message = decltype(AttachControl::message);
  return AttachControl{TRY(decode_tagged<Message>(payload, "op", kControlNames, kControlTag, kControlRecord))};
}

std::string ServerEvent::encode() const { return encode_tagged("event", kEventNames[message.index()], message); }

Result<ServerEvent> ServerEvent::decode(std::string_view payload) {
  using Message = decltype(ServerEvent::message);
  return ServerEvent{TRY(decode_tagged<Message>(payload, "event", kEventNames, kEventTag, kEventRecord))};
}

}  // namespace vorsa
