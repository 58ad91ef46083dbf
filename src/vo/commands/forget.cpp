#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) {
  if (!m.flag("force")) return missing_argument("force");
  return CommandArgs{ForgetArgs{fill_target(m), true}};
}

Status cmd_forget(const Invocation&, const ForgetArgs&) { return not_available_yet("forget"); }

}  // namespace

CommandRow forget_command() {
  return {CommandId::forget,
          {.name = "forget",
           .about = "Forget a dead session's records without claiming its workloads stopped",
           .args = concat_args({target_args(),
                                {{.id = "force",
                                  .long_name = "force",
                                  .required = true,
                                  .help = "Acknowledge that uncontained workload processes may survive"}}})},
          fill,
          run_with<ForgetArgs, cmd_forget>};
}

}  // namespace vorsa
