// `vo message`: the command layer over the workspace mailboxes. It picks
// the workspace, checks the options, builds new envelopes, types a message
// into the recipient's terminal for --pane, and prints results as text or
// JSON. Storage, locks, cursors and identities are the messaging library's.
#include <cstdlib>

#include "lib/base/display.hpp"
#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/registry.hpp"
#include "messaging/cursor.hpp"
#include "messaging/gc.hpp"
#include "messaging/identity.hpp"
#include "messaging/messages.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/control_client.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// A given path, else VORSA_WORKSPACE when it is set, UTF-8 and not empty,
// else the current directory; made canonical in every case.
Result<std::string> resolve_message_workspace(const std::optional<std::string>& path) {
  if (path) return canonical_workspace(*path);
  const char* env = std::getenv("VORSA_WORKSPACE");
  if (env && *env && is_valid_utf8(env)) return canonical_workspace(env);
  return canonical_workspace(".");
}

Result<std::optional<nlohmann::json>> parse_data(const std::optional<std::string>& data) {
  if (!data) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(TRY(json::parse_generic(*data).context("--data must be valid JSON")));
}

MessageEnvelope new_envelope(std::string workspace, MessageFrom from, Recipient to, std::string kind, std::string body,
                             std::optional<nlohmann::json> data) {
  MessageEnvelope e;
  e.id = Uuid::new_v7();
  e.workspace = std::move(workspace);
  e.created_at = now_secs();
  e.from = std::move(from);
  e.to = std::move(to);
  e.kind = std::move(kind);
  e.body = std::move(body);
  e.data = std::move(data);
  return e;
}

// The pane text: framed with the sender and ended by a carriage return
// (the Enter key), or with --raw the body's bytes alone.
std::string pane_text(const MessageEnvelope& e, bool raw) {
  if (raw) return e.body;
  return cat("[vorsa message from ", e.from.tag ? *e.from.tag : std::string("external"), "] ", e.body, "\r");
}

// Types the message into the terminal of the newest session of the
// workspace with the recipient's tag.
Status deliver_to_pane(const Paths& paths, std::string_view workspace, const MessageEnvelope& e, bool raw) {
  const auto* to = std::get_if<TagRecipient>(&e.to);
  if (!to) return Error("--pane requires a single --to TAG target: no pane broadcast", ErrorKind::invalid_input);
  if (e.body.size() > kMaxBodyBytes) {
    return Error(cat("message body exceeds the ", kMaxBodyBytes, "-byte cap"), ErrorKind::invalid_input);
  }
  const std::vector<SessionRecord> records = TRY(list_records(paths));
  const SessionRecord* record = newest_holding(records, workspace, to->tag);
  if (!record)
    return Error(cat("no session tagged ", vorsa::quoted(to->tag), " in this workspace"), ErrorKind::not_found);
  if (!record->worker_alive()) {
    return Error(cat("session ", vorsa::quoted(to->tag), " is not running; pane delivery requires a live target"),
                 ErrorKind::not_found);
  }
  const std::string text = pane_text(e, raw);
  TRY(send_input(*record, text).context(cat("inject into session ", vorsa::quoted(to->tag), "'s PTY")));
  return ok();
}

// Delivers and stores a new message; returns it as stored.
Result<MessageEnvelope> finish_send(const Paths& paths, std::string_view workspace, MessageEnvelope e,
                                    const PaneDeliveryArgs& delivery) {
  e.delivery = Delivery::inbox;
  if (delivery.pane) {
    auto typed = deliver_to_pane(paths, workspace, e, delivery.raw);
    if (typed) {
      e.delivery = Delivery::pane;
    } else if (delivery.or_inbox) {
      print_notice(cat("pane delivery failed (", typed.error().to_string(), "); falling back to inbox"));
    } else {
      return std::move(typed).error();
    }
  }
  auto stored = write_message(paths, e);
  if (!stored) {
    if (e.delivery == Delivery::inbox) return std::move(stored).error();
    // The recipient has read it already; only the record of it is lost.
    print_notice(cat("pane delivery succeeded, but recording it in the mailbox failed: ", stored.error().to_string()));
    return e;
  }
  // A message typed into the recipient's terminal has reached it: it is
  // not left unread in its inbox.
  if (const auto* to = std::get_if<TagRecipient>(&e.to); to && to->session_id && e.delivery == Delivery::pane) {
    (void)ack_messages(paths, workspace, *to->session_id, {e.id});
  }
  (void)maybe_gc(paths, workspace);
  return e;
}

void print_envelope(const Invocation& inv, const MessageEnvelope& e) {
  if (inv.json) {
    print_json_document(print_form(e));
  } else {
    print_out(e.id.to_string() + "\n");
  }
}

std::string sender_label(const MessageFrom& from) {
  if (from.tag) return *from.tag;
  return from.external ? "external" : "?";
}

std::string recipient_label(const Recipient& to) {
  if (const auto* t = std::get_if<TagRecipient>(&to)) return "to:" + t->tag;
  if (std::holds_alternative<BroadcastRecipient>(to)) return "to:*";
  return "to:engine:" + std::get<EngineRecipient>(to).engine;
}

// The body up to its first line feed, without a carriage return before it.
std::string_view first_line(std::string_view body) {
  const size_t end = body.find('\n');
  if (end == std::string_view::npos) return body;
  std::string_view line = body.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void print_message_line(const MessageEnvelope& e) {
  print_out(cat(e.id.to_string(), "  [", e.kind, "] ", sender_label(e.from), " -> ", recipient_label(e.to),
                e.delivery == Delivery::pane ? " [pane]" : "", "  ", first_line(e.body), "\n"));
}

void print_listing(const Invocation& inv, const std::vector<MessageEnvelope>& messages, std::string_view empty) {
  if (inv.json) {
    print_json_document(print_form(messages));
  } else if (messages.empty()) {
    print_out(cat(empty, "\n"));
  } else {
    for (const auto& m : messages) print_message_line(m);
  }
}

Status run_send(const Invocation& inv, const MessageSendArgs& a) {
  if (a.delivery.pane) {
    if (a.all || a.to_engine) {
      return Error("--pane cannot be combined with --all or --to-engine: no pane broadcast", ErrorKind::invalid_input);
    }
    if (!a.to) return Error("--pane requires --to TAG", ErrorKind::invalid_input);
  }
  TRY(check_body_size(a.text));
  const std::string workspace = TRY(resolve_message_workspace(std::nullopt));
  auto data = TRY(parse_data(a.data));
  MessageFrom from = TRY(resolve_sender(inv.paths, workspace, a.from));
  const int targets = int(a.to.has_value()) + int(a.all) + int(a.to_engine.has_value());
  if (targets == 0) {
    return Error("specify exactly one of --to TAG, --all, or --to-engine ENGINE", ErrorKind::invalid_input);
  }
  if (targets > 1) return Error("--to, --all, and --to-engine are mutually exclusive", ErrorKind::invalid_input);

  Recipient to;
  if (a.all) {
    to = BroadcastRecipient{true};
  } else if (a.to_engine) {
    to = EngineRecipient{*a.to_engine};
  } else {
    const std::vector<SessionRecord> records = TRY(list_records(inv.paths));
    if (const SessionRecord* r = newest_holding(records, workspace, *a.to)) {
      to = TagRecipient{*a.to, r->id};
    } else if (a.queue) {
      to = TagRecipient{*a.to, std::nullopt};
    } else {
      const std::vector<std::string> tags = known_tags(inv.paths, workspace);
      std::string known = "no session has ever run in this workspace";
      if (!tags.empty()) {
        known = "known tags: ";
        for (size_t k = 0; k < tags.size(); ++k) known += (k ? ", " : "") + tags[k];
      }
      return Error(cat("no session tagged ", vorsa::quoted(*a.to), " has ever existed in this workspace (", known,
                       "); pass --queue to park a message for a session that will be created later"),
                   ErrorKind::not_found);
    }
  }
  MessageEnvelope e = new_envelope(workspace, std::move(from), std::move(to), a.kind, a.text, std::move(data));
  print_envelope(inv, TRY(finish_send(inv.paths, workspace, std::move(e), a.delivery)));
  return ok();
}

Status run_reply(const Invocation& inv, const MessageReplyArgs& a) {
  TRY(check_body_size(a.text));
  const std::string workspace = TRY(resolve_message_workspace(std::nullopt));
  const MessageEnvelope original =
      TRY(read_message(inv.paths, workspace, a.message_id).context(cat("no such message ", a.message_id.to_string())));
  if (!original.from.tag) {
    return Error(cat("original message ", original.id.to_string(),
                     " was sent anonymously (no sender tag); reply with `vo message send --to <tag>` instead"),
                 ErrorKind::invalid_input);
  }
  auto data = TRY(parse_data(a.data));
  MessageFrom from = TRY(resolve_sender(inv.paths, workspace, a.from));
  const std::vector<SessionRecord> records = TRY(list_records(inv.paths));
  const SessionRecord* r = newest_holding(records, workspace, *original.from.tag);
  TagRecipient to{*original.from.tag, r ? std::optional<Uuid>(r->id) : original.from.session_id};
  MessageEnvelope e =
      new_envelope(workspace, std::move(from), std::move(to), a.kind ? *a.kind : "reply", a.text, std::move(data));
  e.reply_to = original.id;
  print_envelope(inv, TRY(finish_send(inv.paths, workspace, std::move(e), a.delivery)));
  return ok();
}

// The messages `inbox` shows to the consumer: addressed to it, unacknowledged.
Result<std::vector<MessageEnvelope>> unread_for(const Paths& paths, std::string_view workspace,
                                                const MessageConsumer& consumer) {
  const Cursor cursor = TRY(read_cursor(paths, workspace, consumer.session_id));
  return unread_messages(TRY(list_messages(paths, workspace)), consumer, cursor);
}

Status run_inbox(const Invocation& inv, const MessageInboxArgs& a) {
  const std::string workspace = TRY(resolve_message_workspace(std::nullopt));
  const MessageConsumer consumer = TRY(resolve_consumer(inv.paths, workspace, a.from));
  (void)maybe_gc(inv.paths, workspace);
  print_listing(inv, TRY(unread_for(inv.paths, workspace, consumer)), "no unread messages");
  return ok();
}

Status run_log(const Invocation& inv, const MessageLogArgs& a) {
  const std::string workspace = TRY(resolve_message_workspace(a.workspace));
  (void)maybe_gc(inv.paths, workspace);
  print_listing(inv, TRY(list_messages(inv.paths, workspace)), "no messages");
  return ok();
}

Status run_show(const Invocation& inv, const MessageShowArgs& a) {
  const std::string workspace = TRY(resolve_message_workspace(std::nullopt));
  const MessageEnvelope e = TRY(read_message(inv.paths, workspace, a.message_id));
  if (inv.json) {
    print_json_document(print_form(e));
    return ok();
  }
  std::string from = e.from.tag ? *e.from.tag : e.from.external ? "(external)" : "(unknown)";
  if (e.from.engine) from += cat(" [", *e.from.engine, "]");
  std::string to;
  if (const auto* t = std::get_if<TagRecipient>(&e.to)) {
    to = t->tag;
  } else if (std::holds_alternative<BroadcastRecipient>(e.to)) {
    to = "* (broadcast)";
  } else {
    to = "engine:" + std::get<EngineRecipient>(e.to).engine;
  }
  std::string text = cat("id: ", e.id.to_string(), "\nworkspace: ", e.workspace, "\ncreated_at: ", e.created_at,
                         "\nfrom: ", from, "\nto: ", to, "\nkind: ", e.kind, "\n");
  if (e.reply_to) text += cat("reply_to: ", e.reply_to->to_string(), "\n");
  text += cat("delivery: ", delivery_name(e.delivery), "\n---\n", e.body, "\n");
  if (e.data) text += cat("---\ndata: ", json::to_compact(*e.data), "\n");
  print_out(text);
  return ok();
}

Status run_ack(const Invocation& inv, const MessageAckArgs& a) {
  if (a.all && !a.message_ids.empty()) {
    return Error("cannot combine --all with explicit message ids", ErrorKind::invalid_input);
  }
  if (!a.all && a.message_ids.empty()) {
    return Error("specify at least one message id, or --all", ErrorKind::invalid_input);
  }
  const std::string workspace = TRY(resolve_message_workspace(std::nullopt));
  const MessageConsumer consumer = TRY(resolve_consumer(inv.paths, workspace, a.from));
  std::vector<Uuid> ids = a.message_ids;
  if (a.all) {
    ids.clear();
    for (const auto& m : TRY(unread_for(inv.paths, workspace, consumer))) ids.push_back(m.id);
  }
  TRY(ack_messages(inv.paths, workspace, consumer.session_id, ids));
  if (inv.json) {
    nlohmann::json acked = nlohmann::json::array();
    for (const Uuid& id : ids) acked.push_back(id.to_string());
    print_json_line(nlohmann::json{{"acked", acked}});
  } else {
    print_out(cat("acked ", ids.size(), " message(s)\n"));
  }
  return ok();
}

Status run_gc(const Invocation& inv, const MessageGcArgs& a) {
  const std::string workspace = TRY(resolve_message_workspace(a.workspace));
  const GcReport report = TRY(gc_workspace(inv.paths, workspace));
  if (inv.json) {
    print_json_document(print_form(report));
  } else {
    print_out(cat("removed ", report.removed, " message(s), ", report.remaining, " remaining\n"));
  }
  return ok();
}

ArgSpec from_option(std::string_view help = {}) { return {.long_name = "from", .value_name = "TAG", .help = help}; }

// The subcommands of `vo message`, in declaration order (the order of the
// alternatives of MessageArgs, of help and of completions).

Command<MessageSendArgs> message_send_command() {
  return {{.name = "send", .about = "Send a message to a tag, a broadcast, or an engine filter"},
          arg::concat({
              {
                  arg::text(&MessageSendArgs::to,
                            {.long_name = "to", .value_name = "TAG", .help = "Send to one session, addressed by tag"}),
                  arg::flag(&MessageSendArgs::all,
                            {.long_name = "all", .help = "Broadcast to every other session in the workspace"}),
                  arg::text(&MessageSendArgs::to_engine, {.long_name = "to-engine",
                                                          .value_name = "ENGINE",
                                                          .help = "Broadcast to sessions of one engine"}),
                  arg::flag(&MessageSendArgs::queue,
                            {.long_name = "queue",
                             .help = "Allow sending to a tag that has never existed in this workspace"}),
                  arg::text(&MessageSendArgs::kind, {.long_name = "kind",
                                                     .value_name = "KIND",
                                                     .default_value = "note",
                                                     .help = "note (default) | handoff | reply | any string"}),
                  arg::text(&MessageSendArgs::data,
                            {.long_name = "data", .value_name = "JSON", .help = "Opaque structured payload"}),
              },
              arg::nested(&MessageSendArgs::delivery, pane_delivery_args()),
              {
                  arg::text(&MessageSendArgs::from,
                            from_option("Sender identity override (default: VORSA_TAG or anonymous)")),
                  arg::text(&MessageSendArgs::text, {.value_name = "TEXT", .required = true}),
              },
          }),
          run_send};
}

Command<MessageReplyArgs> message_reply_command() {
  return {{.name = "reply", .about = "Reply to a received message (threads via reply_to)"},
          arg::concat({
              {arg::uuid(&MessageReplyArgs::message_id, {.value_name = "MESSAGE_ID", .required = true})},
              arg::nested(&MessageReplyArgs::delivery, pane_delivery_args()),
              {
                  arg::text(&MessageReplyArgs::from, from_option()),
                  arg::text(&MessageReplyArgs::data, {.long_name = "data", .value_name = "JSON"}),
                  arg::text(&MessageReplyArgs::kind,
                            {.long_name = "kind", .value_name = "KIND", .help = "Defaults to \"reply\""}),
                  arg::text(&MessageReplyArgs::text, {.value_name = "TEXT", .required = true}),
              },
          }),
          run_reply};
}

Command<MessageInboxArgs> message_inbox_command() {
  return {{.name = "inbox", .about = "List unread messages addressed to the calling session"},
          {
              arg::flag(&MessageInboxArgs::new_,
                        {.long_name = "new", .help = "Unread messages only (this is also the default with no flag)"}),
              arg::text(&MessageInboxArgs::from, from_option("Consumer identity override (default: VORSA_SESSION_ID)")),
          },
          run_inbox};
}

Command<MessageLogArgs> message_log_command() {
  return {{.name = "log", .about = "Show the whole workspace conversation, in id (time) order"},
          {arg::path(&MessageLogArgs::workspace, {.long_name = "workspace", .value_name = "PATH"})},
          run_log};
}

Command<MessageShowArgs> message_show_command() {
  return {{.name = "show", .about = "Show one message by id"},
          {arg::uuid(&MessageShowArgs::message_id, {.value_name = "MESSAGE_ID", .required = true})},
          run_show};
}

Command<MessageAckArgs> message_ack_command() {
  return {{.name = "ack", .about = "Acknowledge messages so they stop appearing in `inbox`"},
          {
              arg::uuid(&MessageAckArgs::message_ids, {.value_name = "MESSAGE_ID"}),
              arg::flag(&MessageAckArgs::all,
                        {.long_name = "all", .help = "Ack every currently-unread message addressed to this consumer"}),
              arg::text(&MessageAckArgs::from, from_option()),
          },
          run_ack};
}

Command<MessageGcArgs> message_gc_command() {
  return {{.name = "gc", .about = "Prune expired/over-cap messages from a workspace mailbox"},
          {arg::path(&MessageGcArgs::workspace, {.long_name = "workspace", .value_name = "PATH"})},
          run_gc};
}

}  // namespace

Command<MessageArgs> message_command() {
  return Command<MessageArgs>::group({.name = "message",
                                      .about = "Send or read messages between sibling agent sessions",
                                      .subcommand_required = true,
                                      .help_when_empty = true},
                                     message_send_command(), message_reply_command(), message_inbox_command(),
                                     message_log_command(), message_show_command(), message_ack_command(),
                                     message_gc_command());
}

}  // namespace vorsa
