#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) {
  return CommandArgs{KillArgs{fill_target(m), TRY(m.text("signal")), TRY(m.u64("grace_ms"))}};
}

Status cmd_kill(const Invocation&, const KillArgs&) { return not_available_yet("kill"); }

}  // namespace

CommandRow kill_command() {
  return {CommandId::kill,
          {.name = "kill",
           .about = "Signal a session's workload and clean up its records",
           .args = concat_args({target_args(),
                                {
                                    {.id = "signal",
                                     .long_name = "signal",
                                     .value_name = "SIGNAL",
                                     .kind = ValueKind::text,
                                     .default_value = "TERM"},
                                    {.id = "grace_ms",
                                     .long_name = "grace-ms",
                                     .value_name = "GRACE_MS",
                                     .kind = ValueKind::u64,
                                     .default_value = integer_default_grace()},
                                }})},
          fill,
          run_with<KillArgs, cmd_kill>};
}

}  // namespace vorsa
