#include "vo/argument_groups.hpp"
#include "vo/attach/attach_client.hpp"
#include "vo/commands/commands.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill_attach_args(const Matches& m) {
  return CommandArgs{AttachArgs{fill_target(m), TRY(m.optional_u64("history_bytes"))}};
}

Status cmd_attach(const Invocation& inv, const AttachArgs& args) {
  const SessionRecord record = TRY(resolve(inv.paths, args.target));
  return attach(inv.paths, record, args.history_bytes);
}

}  // namespace

CommandRow attach_command() {
  return {CommandId::attach,
          {.name = "attach",
           .about = "Attach to a session's live PTY (Ctrl-b d to detach)",
           .args = concat_args({target_args(),
                                {{.id = "history_bytes",
                                  .long_name = "history-bytes",
                                  .value_name = "HISTORY_BYTES",
                                  .kind = ValueKind::size}}})},
          fill_attach_args,
          run_with<AttachArgs, cmd_attach>};
}

}  // namespace vorsa
