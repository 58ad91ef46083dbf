/*
 * Builds one command tree from the table rows and routes both parsing and dispatch through it.
 * Parsing first matches the words against the specs, then fills the root's options, then the
 * subcommand's record; running hands that record to the same tree, which picks the handler. The
 * tree is built on first use and lives until the process ends, so references to its specs stay
 * valid.
 */
#include "vo/commands/command_table.hpp"

#include <cstdio>
#include <cstdlib>

#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

// The root's own arguments, which fill the Cli.
const ArgList<Cli>& root_args() {
  static const ArgList<Cli> args{json_arg()};
  return args;
}

CommandSpec root_spec() {
  CommandSpec root{.name = kProgramName, .about = "Daemonless durable PTY sessions", .version = kVersion};
  // The same ArgList supplies the specs here and the fill in parse_cli, so the options matched are
  // the ones that get filled.
  for (const auto& a : root_args()) root.args.push_back(a.spec);
  return root;
}

// Every row of the table, as the group below the root: the command of
// CommandId i fills alternative i of CommandArgs.
#define VORSA_COMMAND_OF_ROW(name, Record) , name##_command()

const Command<CommandArgs>& table() {
  static const Command<CommandArgs> commands =
      Command<CommandArgs>::group(root_spec() VORSA_VO_COMMANDS(VORSA_COMMAND_OF_ROW));
  return commands;
}

#undef VORSA_COMMAND_OF_ROW

}  // namespace

const CommandSpec& root_command() { return table().spec(); }

ParseOutcome parse_cli(const std::vector<std::string>& argv) {
  const CommandSpec& root = root_command();
  auto matched = match_arguments(root, argv);
  if (auto* exit = std::get_if<ParseExit>(&matched)) return std::move(*exit);
  const Matches& m = std::get<Matches>(matched);

  auto cli = fill_record(root_args(), m);
  if (!cli) return usage_error({&root}, cli.error().to_string());
  // A bare `vo` is a success too: the Cli is returned with no command assigned here.
  if (!m.subcommand) return std::move(*cli);
  auto args = table().fill(m);
  if (!args) return usage_error({&root}, args.error().to_string());
  cli->command = Commands{std::move(*args)};
  return std::move(*cli);
}

Cli parse_cli_or_exit(const std::vector<std::string>& argv) {
  auto outcome = parse_cli(argv);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(outcome);
  std::FILE* out = exit.to_stderr ? stderr : stdout;
  std::fwrite(exit.text.data(), 1, exit.text.size(), out);
  std::fflush(out);
  std::exit(exit.status);
}

Status run_command(const Invocation& inv, const Commands& command) { return table().run(inv, command.args); }

}  // namespace vorsa
