#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// Always JSON, whatever the global flag says.
Status cmd_snapshot(const Invocation& inv, const ListArgs& args) {
  return print_session_listing(inv.paths, args.running);
}

}  // namespace

Command<ListArgs> snapshot_command() {
  return {{.name = "snapshot", .about = "Same as `list`, but always machine-readable (see also `list --json`)"},
          list_args(),
          cmd_snapshot};
}

}  // namespace vorsa
