#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) { return CommandArgs{fill_target(m)}; }

Status cmd_status(const Invocation&, const TargetArgs&) { return not_available_yet("status"); }

}  // namespace

CommandRow status_command() {
  return {CommandId::status,
          {.name = "status", .about = "Show a session's phase, exit info, and liveness", .args = target_args()},
          fill,
          run_with<TargetArgs, cmd_status>};
}

}  // namespace vorsa
