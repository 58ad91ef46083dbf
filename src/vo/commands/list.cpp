#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill_list_args(const Matches& m) { return CommandArgs{fill_list(m)}; }

// Also what `vo` alone runs. With --json: the JSON session listing, pretty
// with a final newline, the same document `vo snapshot` prints.
Status cmd_list(const Invocation& inv, const ListArgs& args) {
  if (!inv.json) return print_session_list(inv.paths, args.running);
  return print_session_listing(inv.paths, args.running);
}

}  // namespace

CommandRow list_command() {
  return {CommandId::list,
          {.name = "list", .about = "List sessions grouped by workspace", .aliases = {"ls"}, .args = list_args()},
          fill_list_args,
          run_with<ListArgs, cmd_list>};
}

}  // namespace vorsa
