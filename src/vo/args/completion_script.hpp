// Shell-completion scripts for `vo`, generated from the command tree: each
// completes the listed subcommands, their options, and the fixed values of
// enumerated arguments; path-valued options complete file names where the
// shell offers that.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/base/enum_names.hpp"
#include "vo/args/arg_spec.hpp"

namespace vorsa {

enum class CompletionShell { bash, elvish, fish, powershell, zsh };
inline constexpr EnumName<CompletionShell> kCompletionShellNames[] = {{CompletionShell::bash, "bash"},
                                                                      {CompletionShell::elvish, "elvish"},
                                                                      {CompletionShell::fish, "fish"},
                                                                      {CompletionShell::powershell, "powershell"},
                                                                      {CompletionShell::zsh, "zsh"}};
static_assert(names_every_value_in_order(kCompletionShellNames));
constexpr std::span<const EnumName<CompletionShell>> enum_names(CompletionShell) { return kCompletionShellNames; }

std::string completion_script(const CommandSpec& root, CompletionShell shell);

}  // namespace vorsa
