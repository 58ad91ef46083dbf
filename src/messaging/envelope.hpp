// Mailbox records: one stored message (MessageEnvelope) and its parts, and
// the outcome of a collection (GcReport).
//
// Message file msgs/<id>.json -- one envelope, written once by
// write_message (temporary file, fsync, rename, directory fsync) and never
// rewritten in place. It is the envelope as a generic JSON value: one
// object, pretty-printed with two-space indent and one final newline, keys in
// ascending byte order at every level, texts kept as UTF-8:
//
//   body            string             the message text, at most 65536 bytes
//   created_at      u64                Unix seconds at which it was made
//   data            any, optional      opaque payload, carried unchanged
//   delivery        "inbox" | "pane"   read default "inbox"
//   from            object             the sender:
//     engine          string, optional
//     external        bool, optional   written only when true
//     profile         string, optional
//     session_id      UUID, optional
//     tag             string, optional
//   id              UUID               equals the file name's stem
//   kind            string             read default "note"
//   reply_to        UUID, optional     the message this one answers
//   schema_version  u32                always 1
//   to              object             the addressee, by its keys:
//                                      {"session_id"?, "tag"} one session,
//                                      {"broadcast": bool} every other one,
//                                      {"engine": string} one engine's
//   workspace       string             canonical workspace path
//
// Absent optional members are left out; on reading, null means absent.
// UUIDs are written hyphenated in lower case. Reading skips unknown keys and
// refuses a repeated one; the first missing required key is reported in the
// order schema_version, id, workspace, created_at, from, to, body.
//
// The print form (`--json` of the message command) writes the same members
// in declaration order instead, without a final newline; only `data` keeps
// its sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/enum_names.hpp"
#include "lib/base/error.hpp"
#include "lib/base/json.hpp"
#include "lib/base/uuid.hpp"

namespace vorsa {

inline constexpr uint32_t kMessageSchemaVersion = 1;

enum class Delivery { inbox, pane };
inline constexpr EnumName<Delivery> kDeliveryNames[] = {{Delivery::inbox, "inbox"}, {Delivery::pane, "pane"}};
static_assert(names_every_value_in_order(kDeliveryNames));
constexpr std::span<const EnumName<Delivery>> enum_names(Delivery) { return kDeliveryNames; }

inline std::string_view delivery_name(Delivery delivery) { return enum_name(delivery); }

struct MessageFrom {
  std::optional<Uuid> session_id;
  std::optional<std::string> tag;
  std::optional<std::string> engine;
  std::optional<std::string> profile;
  bool external = false;  // a sender outside every session

  bool operator==(const MessageFrom&) const = default;
};

// One session, by its tag; with a session id that session is addressed too.
struct TagRecipient {
  std::string tag;
  std::optional<Uuid> session_id;
  bool operator==(const TagRecipient&) const = default;
};
// Every session of the workspace but the sender's (nobody when false).
struct BroadcastRecipient {
  bool broadcast = true;
  bool operator==(const BroadcastRecipient&) const = default;
};
// Every session of one engine but the sender's.
struct EngineRecipient {
  std::string engine;
  bool operator==(const EngineRecipient&) const = default;
};
// The variants in the order a reader tries them.
using Recipient = std::variant<TagRecipient, BroadcastRecipient, EngineRecipient>;

// The kind of a message whose file has none.
std::string default_kind();

struct MessageEnvelope {
  uint32_t schema_version = kMessageSchemaVersion;
  Uuid id;
  std::string workspace;
  uint64_t created_at = 0;
  MessageFrom from;
  Recipient to;
  std::string kind = default_kind();
  std::optional<Uuid> reply_to;
  std::string body;
  std::optional<nlohmann::json> data;
  Delivery delivery = Delivery::inbox;

  bool operator==(const MessageEnvelope&) const = default;
};

struct GcReport {
  uint64_t removed = 0;    // message files this run deleted
  uint64_t remaining = 0;  // message files left
  // Of the removed, those a reader they were meant for had not acknowledged
  // (gc.hpp says who counts); added last, after the two members readers of
  // the print form have always had.
  uint64_t removed_unread = 0;
  bool operator==(const GcReport&) const = default;
};

// The bytes of a message file. Fails only when the workspace path is not
// valid UTF-8.
Result<std::string> envelope_file_form(const MessageEnvelope& envelope);

// Reads the bytes of a message file; errors are ErrorKind::decode with the
// reader's position.
Result<MessageEnvelope> parse_envelope(std::string_view text);

// Print forms: the values the client prints, in declaration order.
nlohmann::ordered_json print_form(const MessageEnvelope& envelope);
nlohmann::ordered_json print_form(const std::vector<MessageEnvelope>& envelopes);
nlohmann::ordered_json print_form(const GcReport& report);

}  // namespace vorsa
