#include <cstdio>

#include "vo/args/completion_script.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill_completions_args(const Matches& m) {
  auto word = TRY(m.text("shell"));
  for (auto shell : kCompletionShells) {
    if (word == completion_shell_name(shell)) return CommandArgs{CompletionsArgs{shell}};
  }
  return missing_argument("shell");
}

Status cmd_completions(const Invocation&, const CompletionsArgs& args) {
  const std::string script = completion_script(root_command(), args.shell);
  std::fwrite(script.data(), 1, script.size(), stdout);
  return ok();
}

}  // namespace

CommandRow completions_command() {
  return {CommandId::completions,
          {.name = "completions",
           .about = "Print a shell completion script for `vo` to stdout",
           .args = {{.id = "shell",
                     .value_name = "SHELL",
                     .kind = ValueKind::shell,
                     .required = true,
                     .help = "Shell to generate a completion script for"}}},
          fill_completions_args,
          run_with<CompletionsArgs, cmd_completions>};
}

}  // namespace vorsa
