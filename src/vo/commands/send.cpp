#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) {
  return CommandArgs{SendArgs{fill_target(m), m.optional_text("text"), m.flag("stdin"), m.flag("hex"), m.flag("enter")}};
}

Status cmd_send(const Invocation&, const SendArgs&) { return not_available_yet("send"); }

}  // namespace

CommandRow send_command() {
  return {CommandId::send,
          {.name = "send",
           .about = "Send input to a session without attaching",
           .args = concat_args({target_args(),
                                {
                                    {.id = "text", .value_name = "TEXT", .kind = ValueKind::text},
                                    {.id = "stdin", .long_name = "stdin"},
                                    {.id = "hex", .long_name = "hex"},
                                    {.id = "enter", .long_name = "enter"},
                                }})},
          fill,
          run_with<SendArgs, cmd_send>};
}

}  // namespace vorsa
