/*
 * Resolves a launch and replaces this process with the result. The options become a preview, the
 * preview becomes a spawn plan, and the plan is executed in place; a failure at any step is
 * returned as the command's error. On success the launched program keeps this process's pid, and
 * no code after the call runs.
 */
#include "lib/config/launch_preview.hpp"
#include "lib/sys/spawn.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Status cmd_launch_exec(const Invocation& inv, const LaunchArgs& args) {
  const LaunchPreview preview = TRY(build_launch_preview(inv.paths, {.engine = args.engine,
                                                                     .profile = args.profile,
                                                                     .cwd = args.cwd,
                                                                     .no_skip_permissions = args.no_skip_permissions}));
  const SpawnPlan plan = TRY(launch_plan(preview));
  // Returns only when the process could not be replaced.
  return exec_in_place(plan).context(cat("exec ", plan.program));
}

}  // namespace

Command<LaunchArgs> launch_exec_command() {
  return {{.name = "launch-exec",
           .about = "Resolve engine/profile/env for a launch and exec it (no session created) -- internal "
                    "integration point for zembrel's launcher shim, not meant for interactive use, so hidden from "
                    "`vo --help`",
           .hidden = true},
          launch_args(),
          cmd_launch_exec};
}

}  // namespace vorsa
