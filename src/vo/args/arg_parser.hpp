// The hand-written argument parser: matches a word list against a
// CommandSpec tree, and renders help pages and usage errors.
//
// Rules: long options `--name`, with the value as the next word or joined by
// "="; a flag or single-valued option given twice is a usage error; `--`
// ends option parsing (a `last` positional is reachable only after it);
// global arguments are accepted at any depth; `-h`/`--help` at every level,
// `-V`/`--version` only where the command has a version; names are never
// abbreviated. Usage errors exit with status 2, help and version with 0.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vo/args/arg_spec.hpp"

namespace vorsa {

inline constexpr int kUsageExitStatus = 2;

// What the parser prints instead of returning a parse: help, the version
// line or a usage error, the stream and the exit status.
struct ParseExit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

using MatchOutcome = std::variant<Matches, ParseExit>;

// `argv[0]` is the program path and is not parsed.
MatchOutcome match_arguments(const CommandSpec& root, const std::vector<std::string>& argv);

// The chain of commands from the root down to the one a text is about.
using CommandPath = std::vector<const CommandSpec*>;

std::string render_help(const CommandPath& path);
std::string render_usage(const CommandPath& path);
// "error: <message>", an optional tip, the usage line and the help hint.
ParseExit usage_error(const CommandPath& path, std::string_view message, std::string_view tip = {});

// The candidate most similar to `word` (Jaro similarity above 0.7), if any.
std::string_view did_you_mean(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace vorsa
