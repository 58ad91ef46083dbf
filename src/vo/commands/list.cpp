#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// Also what `vo` alone runs. With --json: the JSON session listing, pretty
// with a final newline, the same document `vo snapshot` prints.
Status cmd_list(const Invocation& inv, const ListArgs& args) {
  if (!inv.json) return print_session_list(inv.paths, args.running);
  return print_session_listing(inv.paths, args.running);
}

}  // namespace

Command<ListArgs> list_command() {
  return {{.name = "list", .about = "List sessions grouped by workspace", .aliases = {"ls"}}, list_args(), cmd_list};
}

}  // namespace vorsa
