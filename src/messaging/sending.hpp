// Sending a message: its addressee, the new envelope, typing it into the
// addressee's terminal (pane delivery), and storing it within the
// mailbox's quota.
//
// A message for the pane is typed into the terminal of the newest session
// of the workspace that holds the recipient's tag, through that session's
// worker, framed with its sender and ended by Enter (or, raw, its body's
// bytes alone). It is stored in the mailbox all the same, marked as
// delivered to the pane and acknowledged for its session: it has reached
// the recipient and is not left unread in its inbox.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/json.hpp"
#include "lib/session/paths.hpp"
#include "messaging/envelope.hpp"
#include "messaging/gc.hpp"

namespace vorsa {

// The workspace whose mailbox a message command uses: `path` when given,
// else VORSA_WORKSPACE when it is set, valid UTF-8 and not empty, else the
// current directory; made canonical in every case.
Result<std::string> message_workspace(const std::optional<std::string>& path);

// The addressee named by a tag: the newest session of the workspace that
// holds it, in any phase. A tag that no session has ever held there is
// addressed by the tag alone when `queue` is set (a session that will be
// created later), else refused with the workspace's known tags.
Result<TagRecipient> tag_recipient(const Paths& paths, std::string_view workspace, const std::string& tag, bool queue);

// Whether `original` can be answered: one sent anonymously (no sender tag)
// cannot.
Status check_answerable(const MessageEnvelope& original);

// The addressee of a reply to `original`: its sender's tag, with the newest
// session of the workspace that holds it, else the sender's own session.
// An original that cannot be answered (check_answerable) is refused.
Result<TagRecipient> reply_recipient(const Paths& paths, std::string_view workspace, const MessageEnvelope& original);

// A new message of the workspace: a fresh time-ordered id, created now,
// delivered to the inbox.
MessageEnvelope new_message(std::string workspace, MessageFrom from, Recipient to, std::string kind, std::string body,
                            std::optional<nlohmann::json> data);

struct PaneDelivery {
  bool pane = false;      // type it into the recipient's terminal
  bool raw = false;       // the body's bytes alone, no frame and no Enter
  bool or_inbox = false;  // a failed pane delivery leaves it in the inbox
};

// The bytes typed for `message`: "[vorsa message from {tag|external}] {body}"
// and a carriage return (the Enter key), or with `raw` the body alone.
std::string pane_text(const MessageEnvelope& message, bool raw);

// Types the message into the terminal of the newest session of its
// workspace that holds the recipient's tag. Only a single tag recipient is
// typed (no pane broadcast), a body within the cap (check_body_size), into
// a session whose worker runs.
Status deliver_to_pane(const Paths& paths, const MessageEnvelope& message, bool raw);

// Stores the envelope in the mailbox of its own workspace and enforces the
// quota with the new file protected; returns what the quota removed unread
// to make room (unread_loss, gc.hpp). Fails when the id exists already.
Result<UnreadLoss> write_message(const Paths& paths, const MessageEnvelope& envelope);

// What a send says on its way that does not fail it.
using SendNotice = std::function<void(const std::string& text)>;

// The warning of a send whose append made the quota remove unread
// messages: how many, and for whom.
std::string unread_loss_warning(const UnreadLoss& loss);

// Delivers `message` as asked and stores it; returns it as stored. A pane
// delivery that fails fails the send, unless `or_inbox` leaves the message
// in the inbox (said through `notice`). Once it is typed, a failure to
// store it is said through `notice` and the send still succeeds: the
// recipient has it, only the record of it is lost. Unread messages the
// quota removed to make room are said through `warning`. A rate-limited
// collection of the mailbox follows.
Result<MessageEnvelope> send_message(const Paths& paths, MessageEnvelope message, const PaneDelivery& delivery,
                                     const SendNotice& notice, const SendNotice& warning);

}  // namespace vorsa
