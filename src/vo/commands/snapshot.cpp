#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill_snapshot_args(const Matches& m) { return CommandArgs{fill_list(m)}; }

// Always JSON, whatever the global flag says.
Status cmd_snapshot(const Invocation& inv, const ListArgs& args) {
  return print_session_listing(inv.paths, args.running);
}

}  // namespace

CommandRow snapshot_command() {
  return {CommandId::snapshot,
          {.name = "snapshot",
           .about = "Same as `list`, but always machine-readable (see also `list --json`)",
           .args = list_args()},
          fill_snapshot_args,
          run_with<ListArgs, cmd_snapshot>};
}

}  // namespace vorsa
