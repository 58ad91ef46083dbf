/*
 * Resolves the target to one record and hands it to the attach client, whose status becomes the
 * command's result.
 */
#include "vo/args/argument_groups.hpp"
#include "vo/attach/attach_client.hpp"
#include "vo/commands/commands.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

Status cmd_attach(const Invocation& inv, const AttachArgs& args) {
  const SessionRecord record = TRY(resolve(inv.paths, args.target));
  // An absent --history-bytes stays an empty optional, which leaves the replay size to attach's
  // default.
  return attach(inv.paths, record, args.history_bytes);
}

}  // namespace

Command<AttachArgs> attach_command() {
  return {{.name = "attach", .about = "Attach to a session's live PTY (Ctrl-b d to detach)"},
          arg::concat(
              {arg::nested(&AttachArgs::target, target_args()),
               {arg::size(&AttachArgs::history_bytes, {.long_name = "history-bytes", .value_name = "HISTORY_BYTES"})}}),
          cmd_attach};
}

}  // namespace vorsa
