#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) { return CommandArgs{fill_launch(m)}; }

Status cmd_launch_exec(const Invocation&, const LaunchArgs&) { return not_available_yet("launch-exec"); }

}  // namespace

CommandRow launch_exec_command() {
  return {CommandId::launch_exec,
          {.name = "launch-exec",
           .about = "Resolve engine/profile/env for a launch and exec it (no session created) -- internal "
                    "integration point for zembrel's launcher shim, not meant for interactive use, so hidden from "
                    "`vo --help`",
           .hidden = true,
           .args = launch_args()},
          fill,
          run_with<LaunchArgs, cmd_launch_exec>};
}

}  // namespace vorsa
