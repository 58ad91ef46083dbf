// Argument groups shared by several commands, each bound to the members of
// its own record (added to a command in field order; `arg::nested` binds a
// group to the member of a larger record that holds it).
#pragma once

#include "vo/args/arg_binding.hpp"
#include "vo/args/cli_args.hpp"

namespace vorsa {

// The global --json, declared on the root.
Arg<Cli> json_arg();

// SESSION, --workspace PATH, --tag TAG.
ArgList<TargetArgs> target_args();

// --engine, --profile, --cwd, --no-skip-permissions.
ArgList<LaunchArgs> launch_args();

// --running.
ArgList<ListArgs> list_args();

// --pane, --or-inbox, --raw.
ArgList<PaneDeliveryArgs> pane_delivery_args();

}  // namespace vorsa
