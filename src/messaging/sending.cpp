/*
 * Resolves who a message is for, types it into a terminal when asked, and files it in the mailbox.
 * A send goes through the pane first and the mailbox second, because the stored envelope records
 * how it was delivered. Storing holds the mailbox lock across the append and the quota pruning,
 * and takes the new file out again if pruning fails. Acknowledging and collection come last, as
 * both work on what has been stored. Session records are listed afresh by each function that needs
 * them, so no lookup is shared between the steps.
 */
#include "messaging/sending.hpp"

#include <cstdlib>

#include "lib/base/display.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/protocol/control_client.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/file_status.hpp"
#include "messaging/cursor.hpp"
#include "messaging/gc.hpp"
#include "messaging/identity.hpp"
#include "messaging/mailbox.hpp"
#include "messaging/mailbox_store.hpp"
#include "messaging/messages.hpp"

namespace vorsa {

Result<std::string> message_workspace(const std::optional<std::string>& path) {
  if (path) return canonical_workspace(*path);
  // A variable that is empty or not valid UTF-8 is passed over without an error, and the current
  // directory is used.
  const char* env = std::getenv("VORSA_WORKSPACE");
  if (env && *env && is_valid_utf8(env)) return canonical_workspace(env);
  return canonical_workspace(".");
}

Result<TagRecipient> tag_recipient(const Paths& paths, std::string_view workspace, const std::string& tag, bool queue) {
  const std::vector<SessionRecord> records = TRY(list_records(paths));
  // A session that holds the tag wins even with `queue` set; queueing matters only when there is
  // none.
  if (const SessionRecord* r = newest_holding(records, workspace, tag)) return TagRecipient{tag, r->id};
  if (queue) return TagRecipient{tag, std::nullopt};
  // Gathered only for the error text, to help with a mistyped tag.
  const std::vector<std::string> tags = known_tags(paths, workspace);
  std::string known = "no session has ever run in this workspace";
  if (!tags.empty()) {
    known = "known tags: ";
    // No separator goes before the first tag: two tags a and b give "known tags: a, b".
    for (size_t k = 0; k < tags.size(); ++k) known += (k ? ", " : "") + tags[k];
  }
  return Error(cat("no session tagged ", quoted(tag), " has ever existed in this workspace (", known,
                   "); pass --queue to park a message for a session that will be created later"),
               ErrorKind::not_found);
}

Status check_answerable(const MessageEnvelope& original) {
  if (original.from.tag) return ok();
  return Error(cat("original message ", original.id.to_string(),
                   " was sent anonymously (no sender tag); reply with `vo message send --to <tag>` instead"),
               ErrorKind::invalid_input);
}

Result<TagRecipient> reply_recipient(const Paths& paths, std::string_view workspace, const MessageEnvelope& original) {
  // Must come first: the lines below dereference the sender's tag, which an anonymous message
  // lacks.
  TRY(check_answerable(original));
  const std::vector<SessionRecord> records = TRY(list_records(paths));
  const SessionRecord* r = newest_holding(records, workspace, *original.from.tag);
  // The newest holder may be a later session than the one that sent the original. Without a
  // holder, the session id the original carried is used, and that may be absent.
  return TagRecipient{*original.from.tag, r ? std::optional<Uuid>(r->id) : original.from.session_id};
}

MessageEnvelope new_message(std::string workspace, MessageFrom from, Recipient to, std::string kind, std::string body,
                            std::optional<nlohmann::json> data) {
  MessageEnvelope e;
  e.id = Uuid::new_v7();
  e.workspace = std::move(workspace);
  e.created_at = now_ms() / 1000;
  e.from = std::move(from);
  e.to = std::move(to);
  e.kind = std::move(kind);
  e.body = std::move(body);
  e.data = std::move(data);
  return e;
}

// A message "hi" from tag a becomes "[vorsa message from a] hi" and a carriage return. With `raw`
// nothing is added, so Enter is pressed only if the body itself contains it.
std::string pane_text(const MessageEnvelope& message, bool raw) {
  if (raw) return message.body;
  return cat("[vorsa message from ", message.from.tag ? *message.from.tag : std::string("external"), "] ", message.body,
             "\r");
}

Status deliver_to_pane(const Paths& paths, const MessageEnvelope& message, bool raw) {
  const auto* to = std::get_if<TagRecipient>(&message.to);
  if (!to) return Error("--pane requires a single --to TAG target: no pane broadcast", ErrorKind::invalid_input);
  // Checked here as well as on the way to the mailbox, because typing happens before the message
  // is encoded for storage.
  TRY(check_body_size(message.body));
  const std::vector<SessionRecord> records = TRY(list_records(paths));
  const SessionRecord* record = newest_holding(records, message.workspace, to->tag);
  if (!record) return Error(cat("no session tagged ", quoted(to->tag), " in this workspace"), ErrorKind::not_found);
  // Only the newest holder of the tag is considered. If its worker is dead, an older session with
  // the same tag is not tried.
  if (!record->worker_alive()) {
    return Error(cat("session ", quoted(to->tag), " is not running; pane delivery requires a live target"),
                 ErrorKind::not_found);
  }
  TRY(send_input(*record, pane_text(message, raw)).context(cat("inject into session ", quoted(to->tag), "'s PTY")));
  return ok();
}

// The total is taken from the loss itself and not summed from the counts per reader. Two readers
// are joined as "2 for" one, then "1 for" the other, separated by a comma.
std::string unread_loss_warning(const UnreadLoss& loss) {
  std::string whom;
  for (const auto& [tag, count] : loss.readers) whom += cat(whom.empty() ? "" : ", ", count, " for ", quoted(tag));
  return cat("the mailbox quota removed ", loss.messages, " unread message(s) to make room for this one: ", whom);
}

Result<UnreadLoss> write_message(const Paths& paths, const MessageEnvelope& envelope) {
  // Encoded before the mailbox is touched, so an envelope that can't be encoded leaves nothing
  // behind.
  const std::string bytes = TRY(message_file_bytes(envelope));
  const MessagePaths mailbox = TRY(ensure_workspace(paths, envelope.workspace));
  // Held from the existence test to the end of the pruning: concurrent
  // writers of one id see each other, and the pruning counts a stable set.
  FileLock lock = TRY(lock_mailbox(mailbox));
  const std::string target = TRY(write_message_locked(mailbox, envelope.id, bytes));
  // `target` is passed along so that the pruning spares the message just written.
  auto pruned = prune_workspace_locked(mailbox, envelope.workspace, target, false);
  if (!pruned) {
    // The message cannot be kept within the quota: take it back out, and
    // make its removal as durable as its creation was. A message that
    // stays although its append failed is told too.
    Error failed = std::move(pruned).error().context("enforce mailbox quota after append");
    auto removed = remove_if_present(target);
    // The directory is synced only after a successful removal. If the removal fails, its error
    // becomes the outcome of the undoing.
    Status undone = removed ? fsync_directory(mailbox.msgs) : Status(std::move(removed).error());
    // `undone` is true when the message is out again, and then the quota error alone is returned.
    // Otherwise the caller gets both errors.
    if (undone) return failed;
    return Error::composite({std::move(failed), std::move(undone).error().context(cat("take back ", target))});
  }
  // Nothing was removed, so the session records needn't be listed.
  if (pruned->removed.empty()) return UnreadLoss{};
  // The message is stored: a registry that cannot be listed now only leaves
  // the readers of broadcasts unknown (a tag's message names its session,
  // whose cursor is read all the same).
  auto records = list_records(paths);
  return unread_loss(mailbox, envelope.workspace, records ? *records : std::vector<SessionRecord>{}, pruned->removed);
}

Result<MessageEnvelope> send_message(const Paths& paths, MessageEnvelope message, const PaneDelivery& delivery,
                                     const SendNotice& notice, const SendNotice& warning) {
  // Replaces whatever mark the caller set; only a successful pane delivery changes it below.
  message.delivery = Delivery::inbox;
  if (delivery.pane) {
    auto typed = deliver_to_pane(paths, message, delivery.raw);
    if (typed) {
      message.delivery = Delivery::pane;
    } else if (delivery.or_inbox) {
      notice(cat("pane delivery failed (", typed.error().to_string(), "); falling back to inbox"));
    } else {
      // Returns before anything is stored, so a failed pane delivery without the fallback leaves
      // no message in the mailbox.
      return std::move(typed).error();
    }
  }
  auto stored = write_message(paths, message);
  if (!stored) {
    // For an inbox message the file is the whole delivery, so failing to store it fails the send.
    // This also covers a pane delivery that fell back.
    if (message.delivery == Delivery::inbox) return std::move(stored).error();
    notice(cat("pane delivery succeeded, but recording it in the mailbox failed: ", stored.error().to_string()));
    // There is no stored message to acknowledge, so the rest is skipped.
    return message;
  }
  if (stored->messages > 0) warning(unread_loss_warning(*stored));
  // Needs a single tag with a known session. A message parked for a future session has no id here,
  // so there is no cursor to mark.
  if (const auto* to = std::get_if<TagRecipient>(&message.to);
      to && to->session_id && message.delivery == Delivery::pane) {
    // Shown in the recipient's pane: read already. Left unread, it is only
    // shown once more.
    if (auto acked = ack_messages(paths, message.workspace, *to->session_id, {message.id}); !acked)
      notice(cat("pane delivery succeeded, but marking the message read failed: ", acked.error().to_string()));
  }
  gc_in_passing(paths, message.workspace);
  return message;
}

}  // namespace vorsa
