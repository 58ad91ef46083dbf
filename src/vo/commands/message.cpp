#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

ArgSpec message_id_arg() {
  return {.id = "message_id", .value_name = "MESSAGE_ID", .kind = ValueKind::uuid, .required = true};
}

ArgSpec from_arg(std::string_view help = {}) {
  return {.id = "from", .long_name = "from", .value_name = "TAG", .kind = ValueKind::text, .help = help};
}

ArgSpec workspace_arg() {
  return {.id = "workspace", .long_name = "workspace", .value_name = "PATH", .kind = ValueKind::path};
}

ArgSpec text_arg() { return {.id = "text", .value_name = "TEXT", .kind = ValueKind::text, .required = true}; }

std::vector<CommandSpec> message_subcommands() {
  return {
      {.name = "send",
       .about = "Send a message to a tag, a broadcast, or an engine filter",
       .args = concat_args({
           {
               {.id = "to", .long_name = "to", .value_name = "TAG", .kind = ValueKind::text, .help = "Send to one session, addressed by tag"},
               {.id = "all", .long_name = "all", .help = "Broadcast to every other session in the workspace"},
               {.id = "to_engine",
                .long_name = "to-engine",
                .value_name = "ENGINE",
                .kind = ValueKind::text,
                .help = "Broadcast to sessions of one engine"},
               {.id = "queue", .long_name = "queue", .help = "Allow sending to a tag that has never existed in this workspace"},
               {.id = "kind",
                .long_name = "kind",
                .value_name = "KIND",
                .kind = ValueKind::text,
                .default_value = "note",
                .help = "note (default) | handoff | reply | any string"},
               {.id = "data", .long_name = "data", .value_name = "JSON", .kind = ValueKind::text, .help = "Opaque structured payload"},
           },
           pane_delivery_args(),
           {from_arg("Sender identity override (default: VORSA_TAG or anonymous)"), text_arg()},
       })},
      {.name = "reply",
       .about = "Reply to a received message (threads via reply_to)",
       .args = concat_args({
           {message_id_arg()},
           pane_delivery_args(),
           {
               from_arg(),
               {.id = "data", .long_name = "data", .value_name = "JSON", .kind = ValueKind::text},
               {.id = "kind", .long_name = "kind", .value_name = "KIND", .kind = ValueKind::text, .help = "Defaults to \"reply\""},
               text_arg(),
           },
       })},
      {.name = "inbox",
       .about = "List unread messages addressed to the calling session",
       .args = {{.id = "new", .long_name = "new", .help = "Unread messages only (this is also the default with no flag)"},
                from_arg("Consumer identity override (default: VORSA_SESSION_ID)")}},
      {.name = "log", .about = "Show the whole workspace conversation, in id (time) order", .args = {workspace_arg()}},
      {.name = "show", .about = "Show one message by id", .args = {message_id_arg()}},
      {.name = "ack",
       .about = "Acknowledge messages so they stop appearing in `inbox`",
       .args = {{.id = "message_ids", .value_name = "MESSAGE_ID", .kind = ValueKind::uuid, .multiple = true},
                {.id = "all", .long_name = "all", .help = "Ack every currently-unread message addressed to this consumer"},
                from_arg()}},
      {.name = "gc", .about = "Prune expired/over-cap messages from a workspace mailbox", .args = {workspace_arg()}},
  };
}

Result<MessageCommand> fill_message_command(const std::string& name, const Matches& m) {
  if (name == "send") {
    MessageSendArgs a;
    a.to = m.optional_text("to");
    a.all = m.flag("all");
    a.to_engine = m.optional_text("to_engine");
    a.queue = m.flag("queue");
    a.kind = TRY(m.text("kind"));
    a.data = m.optional_text("data");
    a.delivery = fill_pane_delivery(m);
    a.from = m.optional_text("from");
    a.text = TRY(m.text("text"));
    return MessageCommand{std::move(a)};
  }
  if (name == "reply") {
    MessageReplyArgs a;
    a.message_id = TRY(m.uuid("message_id"));
    a.delivery = fill_pane_delivery(m);
    a.from = m.optional_text("from");
    a.data = m.optional_text("data");
    a.kind = m.optional_text("kind");
    a.text = TRY(m.text("text"));
    return MessageCommand{std::move(a)};
  }
  if (name == "inbox") return MessageCommand{MessageInboxArgs{m.flag("new"), m.optional_text("from")}};
  if (name == "log") return MessageCommand{MessageLogArgs{m.optional_text("workspace")}};
  if (name == "show") return MessageCommand{MessageShowArgs{TRY(m.uuid("message_id"))}};
  if (name == "ack") {
    return MessageCommand{MessageAckArgs{TRY(m.uuid_list("message_ids")), m.flag("all"), m.optional_text("from")}};
  }
  if (name == "gc") return MessageCommand{MessageGcArgs{m.optional_text("workspace")}};
  return Error(cat("the subcommand '", name, "' wasn't recognized"), ErrorKind::invalid_input);
}

Result<CommandArgs> fill(const Matches& m) {
  if (!m.subcommand) {
    return Error("a subcommand is required but one was not provided", ErrorKind::invalid_input);
  }
  return CommandArgs{MessageArgs{TRY(fill_message_command(m.subcommand_name, *m.subcommand))}};
}

Status cmd_message(const Invocation&, const MessageArgs&) { return not_available_yet("message"); }

}  // namespace

CommandRow message_command() {
  return {CommandId::message,
          {.name = "message",
           .about = "Send or read messages between sibling agent sessions",
           .subcommands = message_subcommands(),
           .subcommand_required = true,
           .help_when_empty = true},
          fill,
          run_with<MessageArgs, cmd_message>};
}

}  // namespace vorsa
