// `vo message`: the command layer over the workspace mailboxes. It checks
// the options, calls the messaging library (which picks the workspace,
// addresses, delivers and stores) and prints results as text or JSON.
#include "lib/base/json.hpp"
#include "messaging/cursor.hpp"
#include "messaging/gc.hpp"
#include "messaging/identity.hpp"
#include "messaging/mailbox.hpp"
#include "messaging/messages.hpp"
#include "messaging/sending.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// An absent option gives an empty optional, while the JSON text null gives a present value that
// holds null, so the two stay distinct here.
Result<std::optional<nlohmann::json>> parse_data(const std::optional<std::string>& data) {
  if (!data) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(TRY(json::parse_generic(*data).context("--data must be valid JSON")));
}

PaneDelivery pane_delivery(const PaneDeliveryArgs& args) {
  return {.pane = args.pane, .raw = args.raw, .or_inbox = args.or_inbox};
}

// Shared by send and reply. The library reports through the two callbacks, so its remarks go out
// as notices and warnings and not in the result. Print the returned envelope, as the argument has
// been moved away.
Result<MessageEnvelope> send_with_notices(const Invocation& inv, MessageEnvelope message,
                                          const PaneDeliveryArgs& delivery) {
  return send_message(
      inv.paths, std::move(message), pane_delivery(delivery), [](const std::string& text) { print_notice(text); },
      [](const std::string& text) { print_warning(text); });
}

void print_envelope(const Invocation& inv, const MessageEnvelope& e) {
  if (inv.json) {
    print_json_document(print_form(e));
  } else {
    print_out(e.id.to_string() + "\n");
  }
}

// A tag wins over the external mark; "?" is left for a sender that has neither.
std::string sender_label(const MessageFrom& from) {
  if (from.tag) return *from.tag;
  return from.external ? "external" : "?";
}

// The last line assumes an engine recipient, since the other alternatives are handled above it. A
// new kind of Recipient needs its own branch here and in run_show, or std::get throws.
std::string recipient_label(const Recipient& to) {
  if (const auto* t = std::get_if<TagRecipient>(&to)) return "to:" + t->tag;
  if (std::holds_alternative<BroadcastRecipient>(to)) return "to:*";
  return "to:engine:" + std::get<EngineRecipient>(to).engine;
}

// The body up to its first line feed, without a carriage return before it.
std::string_view first_line(std::string_view body) {
  // "a\r\nb" gives "a"; a body without a line feed is returned whole, even with a carriage return
  // at its end. The result is a view into body, which must outlive it.
  const size_t end = body.find('\n');
  if (end == std::string_view::npos) return body;
  std::string_view line = body.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Kind, tags, engine and body are the senders' text: shown, never obeyed.
void print_message_line(const MessageEnvelope& e) {
  print_text(cat(e.id.to_string(), "  [", e.kind, "] ", sender_label(e.from), " -> ", recipient_label(e.to),
                 e.delivery == Delivery::pane ? " [pane]" : "", "  ", first_line(e.body), "\n"));
}

// With --json an empty list still goes out as a document, so the caller's empty wording is used
// only in text mode.
void print_listing(const Invocation& inv, const std::vector<MessageEnvelope>& messages, std::string_view empty) {
  if (inv.json) {
    print_json_document(print_form(messages));
  } else if (messages.empty()) {
    print_out(cat(empty, "\n"));
  } else {
    for (const auto& m : messages) print_message_line(m);
  }
}

// Each check comes before new_message, so a refused option, body, payload or sender ends the
// command with nothing sent. The recipient is resolved last, once exactly one target is known to
// be set.
Status run_send(const Invocation& inv, const MessageSendArgs& a) {
  // Pane delivery needs a single tag. This runs before the general target count, so --pane with
  // --all gets the pane message and --pane alone asks for --to, in place of the general errors.
  if (a.delivery.pane) {
    if (a.all || a.to_engine) {
      return Error("--pane cannot be combined with --all or --to-engine: no pane broadcast", ErrorKind::invalid_input);
    }
    if (!a.to) return Error("--pane requires --to TAG", ErrorKind::invalid_input);
  }
  TRY(check_body_size(a.text));
  // std::nullopt means that no workspace was named on the command line; send has no such option,
  // unlike log and gc.
  const std::string workspace = TRY(message_workspace(std::nullopt));
  auto data = TRY(parse_data(a.data));
  MessageFrom from = TRY(resolve_sender(inv.paths, workspace, a.from));
  // Counting the three choices catches both mistakes: --to with --all gives 2 and is refused, none
  // gives 0 and is refused, and only 1 goes on.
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
    to = TRY(tag_recipient(inv.paths, workspace, *a.to, a.queue));
  }
  MessageEnvelope e = new_message(workspace, std::move(from), std::move(to), a.kind, a.text, std::move(data));
  print_envelope(inv, TRY(send_with_notices(inv, std::move(e), a.delivery)));
  return ok();
}

// A reply takes no target option: its recipient comes from the original's envelope, so the
// original must be read, and pass check_answerable, before the sender and recipient are resolved.
Status run_reply(const Invocation& inv, const MessageReplyArgs& a) {
  TRY(check_body_size(a.text));
  const std::string workspace = TRY(message_workspace(std::nullopt));
  const MessageEnvelope original =
      TRY(read_message(inv.paths, workspace, a.message_id).context(cat("no such message ", a.message_id.to_string())));
  TRY(check_answerable(original));
  auto data = TRY(parse_data(a.data));
  MessageFrom from = TRY(resolve_sender(inv.paths, workspace, a.from));
  TagRecipient to = TRY(reply_recipient(inv.paths, workspace, original));
  // The kind falls back to "reply" only when the option is absent; an empty --kind is passed on as
  // given.
  MessageEnvelope e =
      new_message(workspace, std::move(from), std::move(to), a.kind ? *a.kind : "reply", a.text, std::move(data));
  // new_message takes no thread link, so it is set before the send; set afterwards, it would miss
  // the message that goes out.
  e.reply_to = original.id;
  print_envelope(inv, TRY(send_with_notices(inv, std::move(e), a.delivery)));
  return ok();
}

// Nothing here acknowledges what was listed; that is left to `ack`, so a message can show up again
// on the next call.
Status run_inbox(const Invocation& inv, const MessageInboxArgs& a) {
  const std::string workspace = TRY(message_workspace(std::nullopt));
  const MessageConsumer consumer = TRY(resolve_consumer(inv.paths, workspace, a.from));
  // Pruning runs before the read, so the listing reflects the mailbox as it is afterwards. No
  // result is checked, so the listing goes ahead whatever the pruning achieved.
  gc_in_passing(inv.paths, workspace);
  print_listing(inv, TRY(unread_for(inv.paths, workspace, consumer)), "no unread messages");
  return ok();
}

Status run_log(const Invocation& inv, const MessageLogArgs& a) {
  const std::string workspace = TRY(message_workspace(a.workspace));
  gc_in_passing(inv.paths, workspace);
  print_listing(inv, TRY(list_messages(inv.paths, workspace)), "no messages");
  return ok();
}

Status run_show(const Invocation& inv, const MessageShowArgs& a) {
  const std::string workspace = TRY(message_workspace(std::nullopt));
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
  // The header has one field per line, and "---" opens the body and, if there is one, the data.
  // The body is inserted as it is and may hold such lines itself, so exact parsing needs the
  // --json form.
  std::string text = cat("id: ", e.id.to_string(), "\nworkspace: ", e.workspace, "\ncreated_at: ", e.created_at,
                         "\nfrom: ", from, "\nto: ", to, "\nkind: ", e.kind, "\n");
  if (e.reply_to) text += cat("reply_to: ", e.reply_to->to_string(), "\n");
  text += cat("delivery: ", delivery_name(e.delivery), "\n---\n", e.body, "\n");
  if (e.data) text += cat("---\ndata: ", json::to_compact(*e.data), "\n");
  print_text(text);
  return ok();
}

Status run_ack(const Invocation& inv, const MessageAckArgs& a) {
  // Explicit ids and --all exclude each other, and one of them is required, so an `ack` that names
  // nothing is an error and not a silent success.
  if (a.all && !a.message_ids.empty()) {
    return Error("cannot combine --all with explicit message ids", ErrorKind::invalid_input);
  }
  if (!a.all && a.message_ids.empty()) {
    return Error("specify at least one message id, or --all", ErrorKind::invalid_input);
  }
  const std::string workspace = TRY(message_workspace(std::nullopt));
  const MessageConsumer consumer = TRY(resolve_consumer(inv.paths, workspace, a.from));
  std::vector<Uuid> ids = a.message_ids;
  // With --all the ids are a snapshot of what is unread now; a message arriving later is not among
  // them. An empty inbox leaves no ids and, if the ack succeeds, reports "acked 0 message(s)".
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
    // The count is of the ids passed on, so an id listed twice counts twice.
    print_out(cat("acked ", ids.size(), " message(s)\n"));
  }
  return ok();
}

Status run_gc(const Invocation& inv, const MessageGcArgs& a) {
  const std::string workspace = TRY(message_workspace(a.workspace));
  // An explicit gc returns its error and reports its counts, while inbox and log use gc_in_passing
  // and check no result.
  const GcReport report = TRY(gc_workspace(inv.paths, workspace));
  if (inv.json) {
    print_json_document(print_form(report));
  } else {
    std::string line = cat("removed ", report.removed, " message(s), ", report.remaining, " remaining");
    // The unread count is part of the removed count, not in addition to it: 5 removed, 2 of them
    // unread, with 9 left prints "removed 5 message(s), 9 remaining; 2 of the removed were
    // unread".
    if (report.removed_unread > 0) line += cat("; ", report.removed_unread, " of the removed were unread");
    print_out(line + "\n");
  }
  return ok();
}

// Shared by the four subcommands that take an identity: send and reply use it as the sender, inbox
// and ack as the consumer.
ArgSpec from_option(std::string_view help = {}) { return {.long_name = "from", .value_name = "TAG", .help = help}; }

// The subcommands of `vo message`, in declaration order (the order of the
// alternatives of MessageArgs, of help and of completions).

Command<MessageSendArgs> message_send_command() {
  // The specs do not mark the target options as exclusive; run_send enforces that, so its count
  // must follow any target option added here.
  return {
      {.name = "send", .about = "Send a message to a tag, a broadcast, or an engine filter"},
      arg::concat({
          {
              arg::text(&MessageSendArgs::to,
                        {.long_name = "to", .value_name = "TAG", .help = "Send to one session, addressed by tag"}),
              arg::flag(&MessageSendArgs::all,
                        {.long_name = "all", .help = "Broadcast to every other session in the workspace"}),
              arg::text(
                  &MessageSendArgs::to_engine,
                  {.long_name = "to-engine", .value_name = "ENGINE", .help = "Broadcast to sessions of one engine"}),
              arg::flag(
                  &MessageSendArgs::queue,
                  {.long_name = "queue", .help = "Allow sending to a tag that has never existed in this workspace"}),
              arg::text(
                  &MessageSendArgs::kind,
                  {.long_name = "kind", .value_name = "KIND", .help = "note (default) | handoff | reply | any string"}),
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

// An absent --kind stays empty in the record, and run_reply supplies the "reply" named in the help
// text, so the two must agree.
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

// Unlike inbox, log takes no identity option: run_log resolves no consumer and applies no unread
// filter.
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

// Neither the ids nor --all is marked as required, since either one will do; run_ack enforces
// exactly one of the two.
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

// The position of each subcommand ties it to an alternative of MessageArgs, so a new one must be
// inserted at the same place in both.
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
