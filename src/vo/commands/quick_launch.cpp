#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) { return CommandArgs{QuickLaunchArgs{m.list("rest")}}; }

Status cmd_quick_launch(const Invocation&, const QuickLaunchArgs&) { return not_available_yet("quick-launch"); }

}  // namespace

CommandRow quick_launch_command() {
  return {CommandId::quick_launch,
          {.name = "quick-launch",
           .about = "`vo - [engine [tag]] [command...]`, rewritten into this by main() before argument parsing -- "
                    "not a name a user types directly",
           .hidden = true,
           .args = {{.id = "rest", .value_name = "REST", .kind = ValueKind::text, .multiple = true}}},
          fill,
          run_with<QuickLaunchArgs, cmd_quick_launch>};
}

}  // namespace vorsa
