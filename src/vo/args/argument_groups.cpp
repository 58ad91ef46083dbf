/*
 * Builds the argument declarations that commands share, tying each one to the record member it
 * fills. An entry without a long name is a positional, and the parser fills positionals in the
 * order they are listed.
 */
#include "vo/args/argument_groups.hpp"

namespace vorsa {

// Being global, the flag is accepted after a subcommand too, and the parser records it in the
// root's matches.
Arg<Cli> json_arg() {
  return arg::flag(&Cli::json,
                   {.long_name = "json", .global = true, .help = "Emit machine-readable JSON where applicable"});
}

ArgList<TargetArgs> target_args() {
  return {
      arg::text(&TargetArgs::selector, {.value_name = "SESSION", .help = "Full UUID or an unambiguous UUID prefix"}),
      arg::path(&TargetArgs::workspace, {.long_name = "workspace", .value_name = "PATH"}),
      arg::text(&TargetArgs::tag, {.long_name = "tag", .value_name = "TAG"}),
  };
}

// The permission flag is a negative one: leaving it out keeps the member false, which by its help
// text means that the skip-permissions arguments are appended.
ArgList<LaunchArgs> launch_args() {
  return {
      arg::text(&LaunchArgs::engine, {.long_name = "engine", .value_name = "ENGINE"}),
      arg::text(&LaunchArgs::profile, {.long_name = "profile", .value_name = "PROFILE"}),
      arg::path(&LaunchArgs::cwd, {.long_name = "cwd", .value_name = "CWD"}),
      arg::flag(&LaunchArgs::no_skip_permissions,
                {.long_name = "no-skip-permissions",
                 .help = "Suppress the engine's `skip_permissions_argv` (see `EngineConfig`) -- the phone/desktop "
                         "send this to opt OUT; skip-permissions argv is appended by default (matches zembrel's own "
                         "`--skip-permissions/--no-skip-permissions` default=True)"}),
  };
}

ArgList<ListArgs> list_args() { return {arg::flag(&ListArgs::running, {.long_name = "running"})}; }

// No entry sets `requires_option`, so the parser itself does not tie `--or-inbox` or `--raw` to
// `--pane`.
ArgList<PaneDeliveryArgs> pane_delivery_args() {
  return {
      arg::flag(
          &PaneDeliveryArgs::pane,
          {.long_name = "pane", .help = "Inject as terminal input into the target's PTY instead of the durable inbox"}),
      arg::flag(&PaneDeliveryArgs::or_inbox,
                {.long_name = "or-inbox",
                 .help = "If --pane delivery fails, fall back to an inbox send instead of erroring"}),
      arg::flag(&PaneDeliveryArgs::raw,
                {.long_name = "raw",
                 .help = "With --pane: suppress the '[vorsa message from ...]' frame and trailing return"}),
  };
}

}  // namespace vorsa
