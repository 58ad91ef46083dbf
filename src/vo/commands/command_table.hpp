// The command table of `vo`: the rows of VORSA_VO_COMMANDS (cli_args.hpp),
// in declaration order (the order of the help listing and of the completion
// scripts), each the Command that commands/<name>.cpp declares: its
// CommandSpec, how its matches become its record, and its handler. The
// table itself is the group of those commands below the root.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "vo/args/arg_parser.hpp"
#include "vo/args/arg_spec.hpp"
#include "vo/args/cli_args.hpp"
#include "vo/args/command.hpp"

namespace vorsa {

inline constexpr std::string_view kProgramName = "vo";
inline constexpr std::string_view kVersion = "0.1.3";

// The root command `vo` with its global option and every subcommand.
const CommandSpec& root_command();

using ParseOutcome = std::variant<Cli, ParseExit>;
// Parses `argv` (element 0 the program path) into a Cli, or what the parser
// prints instead (help, version, usage error).
ParseOutcome parse_cli(const std::vector<std::string>& argv);
// The same, printing and ending the process for anything but a Cli.
Cli parse_cli_or_exit(const std::vector<std::string>& argv);

// Runs the handler of `command`.
Status run_command(const Invocation& inv, const Commands& command);

}  // namespace vorsa
