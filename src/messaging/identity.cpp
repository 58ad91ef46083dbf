/*
 * Works out who is sending and who is reading a message. An explicit tag is looked up among the
 * workspace's records and takes precedence; otherwise the session id is discovered from the
 * surroundings and matched to a record in any workspace. Where no record exists, the id is kept
 * and the tag comes from the environment. The two resolvers differ when there is no session at
 * all: a sender becomes external, while a consumer is refused, since it has no id to name a cursor
 * by.
 */
#include "messaging/identity.hpp"

#include <algorithm>
#include <cstdlib>

#include "lib/base/display.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/session_discovery.hpp"

namespace vorsa {

namespace {

// The newest record of the workspace with this tag, in any phase: a tag
// that "has ever existed" there.
Result<SessionRecord> record_by_tag(const Paths& paths, std::string_view workspace, const std::string& tag) {
  const std::vector<SessionRecord> records = TRY(list_records(paths));
  if (const SessionRecord* r = newest_holding(records, workspace, tag)) return *r;
  return Error(cat("no session tagged ", quoted(tag), " has ever existed in workspace ", lossy_utf8(workspace)),
               ErrorKind::not_found);
}

// The record of the session with this id, in any workspace.
Result<std::optional<SessionRecord>> record_by_id(const Paths& paths, const Uuid& id) {
  // The loop variable is a mutable reference into the temporary list, so the match can be moved
  // out instead of copied.
  for (SessionRecord& r : TRY(list_records(paths))) {
    if (r.id == id) return std::optional<SessionRecord>(std::move(r));
  }
  return std::optional<SessionRecord>();
}

MessageFrom sender_of(const SessionRecord& r) {
  return MessageFrom{.session_id = r.id, .tag = r.tag, .engine = r.engine, .profile = r.profile, .external = false};
}

// VORSA_TAG when it is set and valid UTF-8.
std::optional<std::string> env_tag() {
  const char* v = std::getenv("VORSA_TAG");
  // An invalid value is treated like an unset one, so it never becomes a sender's or a consumer's
  // tag.
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<MessageFrom> resolve_sender(const Paths& paths, std::string_view workspace,
                                   const std::optional<std::string>& from) {
  // An unknown tag is an error here and does not fall back to the discovered session, so a
  // mistyped tag cannot send under another identity.
  if (from) return sender_of(TRY(record_by_tag(paths, workspace, *from)));
  // Outside every session a message may still be sent, marked external.
  const std::optional<Uuid> id = discover_session_id(paths.state_dir);
  MessageFrom sender;
  if (!id) {
    sender.external = true;
    return sender;
  }
  if (auto record = TRY(record_by_id(paths, *id))) return sender_of(*record);
  // The id was found but has no record, so engine and profile stay unset and external stays false.
  sender.session_id = *id;
  sender.tag = env_tag();
  return sender;
}

Result<MessageConsumer> resolve_consumer(const Paths& paths, std::string_view workspace,
                                         const std::optional<std::string>& from) {
  if (from) {
    SessionRecord r = TRY(record_by_tag(paths, workspace, *from));
    return MessageConsumer{r.tag, r.id, r.engine};
  }
  const std::optional<Uuid> id = discover_session_id(paths.state_dir);
  if (!id) {
    return Error(
        "no session identity: VORSA_SESSION_ID is not set (you're not inside an vorsa session) and no --from TAG was "
        "given",
        ErrorKind::not_found);
  }
  if (auto record = TRY(record_by_id(paths, *id))) return MessageConsumer{record->tag, *id, record->engine};
  // Without a record the engine is unknown and left empty, as is the tag when the environment
  // gives none; the id alone still identifies the reader's cursor.
  return MessageConsumer{env_tag().value_or(""), *id, ""};
}

std::vector<std::string> known_tags(const Paths& paths, std::string_view workspace) {
  std::vector<std::string> tags;
  auto records = list_records(paths);
  // A failure to list the records gives an empty list, so callers cannot tell it from a workspace
  // without sessions.
  if (!records) return tags;
  for (const SessionRecord& r : *records) {
    if (path_equal(r.workspace, workspace)) tags.push_back(r.tag);
  }
  // Sorting has to come first because std::unique drops only neighbouring duplicates: b, a, b
  // becomes a, b, b and then a, b.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

}  // namespace vorsa
