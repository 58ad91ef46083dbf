// Argument groups shared by several subcommands: their declarations (added
// to a command in field order) and their fills.
#pragma once

#include <initializer_list>
#include <vector>

#include "vo/args/arg_spec.hpp"
#include "vo/args/cli_args.hpp"

namespace vorsa {

// The global --json, declared on the root.
ArgSpec json_arg();

// SESSION, --workspace PATH, --tag TAG.
std::vector<ArgSpec> target_args();
TargetArgs fill_target(const Matches& m);

// --engine, --profile, --cwd, --no-skip-permissions.
std::vector<ArgSpec> launch_args();
LaunchArgs fill_launch(const Matches& m);

// --running.
std::vector<ArgSpec> list_args();
ListArgs fill_list(const Matches& m);

// --pane, --or-inbox, --raw.
std::vector<ArgSpec> pane_delivery_args();
PaneDeliveryArgs fill_pane_delivery(const Matches& m);

// Concatenates argument lists, keeping their order.
std::vector<ArgSpec> concat_args(std::initializer_list<std::vector<ArgSpec>> parts);

// The text of an integer default, formatted once and kept for the process.
std::string_view integer_default_cpu_period();
std::string_view integer_default_startup_timeout();
std::string_view integer_default_grace();

}  // namespace vorsa
