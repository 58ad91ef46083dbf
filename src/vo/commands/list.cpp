#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) { return CommandArgs{fill_list(m)}; }

// Also what `vo` alone runs; with --json it prints the snapshot listing.
Status cmd_list(const Invocation&, const ListArgs&) { return not_available_yet("list"); }

}  // namespace

CommandRow list_command() {
  return {CommandId::list,
          {.name = "list", .about = "List sessions grouped by workspace", .aliases = {"ls"}, .args = list_args()},
          fill,
          run_with<ListArgs, cmd_list>};
}

}  // namespace vorsa
