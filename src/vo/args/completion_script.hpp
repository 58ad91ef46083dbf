// Shell-completion scripts for `vo`, generated from the command tree: each
// completes the listed subcommands, their options, and the fixed values of
// enumerated arguments; path-valued options complete file names where the
// shell offers that.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "vo/args/arg_spec.hpp"
#include "vo/args/cli_args.hpp"

namespace vorsa {

inline constexpr std::array<CompletionShell, 5> kCompletionShells{CompletionShell::bash, CompletionShell::elvish,
                                                                  CompletionShell::fish, CompletionShell::powershell,
                                                                  CompletionShell::zsh};

std::string_view completion_shell_name(CompletionShell shell);

std::string completion_script(const CommandSpec& root, CompletionShell shell);

}  // namespace vorsa
