// The command table of `vo`: one row per subcommand, in declaration order
// (the order of the help listing and of the completion scripts). A row holds
// the subcommand's declaration, the fill that turns its matches into its
// argument record, and its handler. Adding a command touches this table and
// one new file in commands/.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/paths.hpp"
#include "vo/args/arg_parser.hpp"
#include "vo/args/arg_spec.hpp"
#include "vo/args/cli_args.hpp"

namespace vorsa {

inline constexpr std::string_view kProgramName = "vo";
inline constexpr std::string_view kVersion = "0.1.3";

// What the entry lends to every handler.
struct Invocation {
  bool json = false;   // the global --json
  Paths paths;         // discovered, with the four base directories created, before any handler runs
  ProcessRoots roots;  // where containment finds the cgroup root and the trusted helpers
};

using FillFn = Result<CommandArgs> (*)(const Matches&);
using RunFn = Status (*)(const Invocation&, const CommandArgs&);

struct CommandRow {
  CommandId id;
  CommandSpec spec;
  FillFn fill;
  RunFn run;
};

const std::vector<CommandRow>& command_table();
const CommandRow& command_row(CommandId id);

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

// The failure of a command whose handler does not exist yet.
Error not_available_yet(std::string_view command);

// Calls a typed handler with the record it takes out of `args`.
template <typename Args, Status (*Handler)(const Invocation&, const Args&)>
Status run_with(const Invocation& inv, const CommandArgs& args) {
  return Handler(inv, std::get<Args>(args));
}

}  // namespace vorsa
