/*
 * Builds the table of subcommands once, copies their specs under the root command, and turns argv
 * into a Cli by matching against that tree. Parsing pairs a row's id with the record made by that
 * row's fill; running uses the id to find the row again and hands the record to its handler. Help,
 * version and usage errors travel as a ParseExit instead.
 */
#include "vo/args/command_table.hpp"

#include <cstdio>
#include <cstdlib>

#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table{
      start_command(),        list_command(),         snapshot_command(),    attach_command(),
      send_command(),         capture_command(),      status_command(),      kill_command(),
      forget_command(),       prune_command(),        rename_command(),      engines_command(),
      profiles_command(),     launch_spec_command(),  launch_exec_command(), doctor_command(),
      whoami_command(),       state_report_command(), message_command(),     watch_command(),
      transcript_command(),   completions_command(),  hotkeys_command(),     quick_attach_command(),
      quick_launch_command(),
  };
  return table;
}

// The id serves as an index, so a row's place in the table must equal the numeric value of its id;
// at() throws std::out_of_range for an id past the end.
const CommandRow& command_row(CommandId id) { return command_table().at(static_cast<size_t>(id)); }

const CommandSpec& root_command() {
  static const CommandSpec root = [] {
    CommandSpec r{
        .name = kProgramName, .about = "Daemonless durable PTY sessions", .args = {json_arg()}, .version = kVersion};
    for (const auto& row : command_table()) r.subcommands.push_back(row.spec);
    return r;
  }();
  return root;
}

ParseOutcome parse_cli(const std::vector<std::string>& argv) {
  const CommandSpec& root = root_command();
  auto matched = match_arguments(root, argv);
  if (auto* exit = std::get_if<ParseExit>(&matched)) return std::move(*exit);
  const Matches& m = std::get<Matches>(matched);

  Cli cli;
  cli.json = m.flag("json");
  if (!m.subcommand) return cli;
  for (const auto& row : command_table()) {
    if (row.spec.name != m.subcommand_name) continue;
    auto args = row.fill(*m.subcommand);
    if (!args) return usage_error({&root}, args.error().to_string());
    cli.command = Commands{row.id, std::move(*args)};
    return cli;
  }
  return usage_error({&root}, cat("the subcommand '", m.subcommand_name, "' wasn't recognized"));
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

// The args must hold the alternative this row's handler takes. parse_cli sees to that by storing
// id and record from the same row; a handler called through run_with throws
// std::bad_variant_access on a mismatch.
Status run_command(const Invocation& inv, const Commands& command) {
  return command_row(command.id).run(inv, command.args);
}

Error not_available_yet(std::string_view command) {
  return Error(cat("the `", command, "` command is not available yet"));
}

}  // namespace vorsa
