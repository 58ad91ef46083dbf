/*
 * Renders the completion script from the root command's spec, the same tree the parser matches
 * against, so an option changed in its command's file carries over without an edit here. The
 * script is written by its length, with no newline added.
 */
#include <cstdio>

#include "vo/args/completion_script.hpp"
#include "vo/commands/command_table.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Status cmd_completions(const Invocation&, const CompletionsArgs& args) {
  const std::string script = completion_script(root_command(), args.shell);
  std::fwrite(script.data(), 1, script.size(), stdout);
  return ok();
}

}  // namespace

Command<CompletionsArgs> completions_command() {
  return {{.name = "completions", .about = "Print a shell completion script for `vo` to stdout"},
          {arg::choice(&CompletionsArgs::shell,
                       {.value_name = "SHELL", .required = true, .help = "Shell to generate a completion script for"})},
          cmd_completions};
}

}  // namespace vorsa
