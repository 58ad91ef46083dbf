// Declarations of the command line: every command is a CommandSpec listing
// its arguments (ArgSpec) and subcommands. One tree, built from the command
// table, drives parsing, help pages, usage errors, did-you-mean suggestions
// and the shell-completion scripts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace vorsa {

enum class ValueKind {
  flag,     // no value
  text,     // valid UTF-8, may be empty
  path,     // any bytes, not empty
  os_text,  // any bytes
  u64,      // strict base-10 unsigned 64-bit, optional leading '+'
  size,     // as u64 (the platform word is 64 bits)
  uuid,     // any form the UUID reader takes
  choice,   // one of the argument's `choices`
};

// One argument of a command. Commands declare theirs through the declarers
// of arg_binding.hpp, one per kind, which set `kind` and, from the member of
// the command's record that the argument fills, `multiple`, `choices` and
// `default_value`.
struct ArgSpec {
  std::string_view long_name{};   // without "--"; empty for a positional
  char short_name = 0;            // the only one in the table: -o
  std::string_view value_name{};  // shown as <VALUE>
  ValueKind kind = ValueKind::flag;
  bool required = false;
  bool multiple = false;  // a repeatable option, or a positional taking all remaining words
  bool last = false;      // a positional reached only after `--`
  bool global = false;    // accepted at every depth below the command declaring it
  // The names a choice takes, in the order help and completions offer them:
  // those of the member's enumeration (lib/base/enum_names.hpp).
  std::vector<std::string_view> choices{};
  // The text of the value the member holds when the argument is not given,
  // read from the record; absent for a member that holds nothing until
  // given (a flag, an optional, a list) and for a required argument.
  std::optional<std::string> default_value{};
  std::string_view requires_option{};  // the long name of an option that must be given with this one
  std::string_view help{};

  bool positional() const { return long_name.empty(); }
  bool takes_value() const { return kind != ValueKind::flag; }
};

struct CommandSpec {
  std::string_view name{};
  std::string_view about{};
  bool hidden = false;
  std::vector<std::string_view> aliases{};  // hidden aliases
  std::vector<ArgSpec> args{};
  std::vector<CommandSpec> subcommands{};
  bool subcommand_required = false;
  bool help_when_empty = false;  // given no words at all: help on stderr, usage status
  std::string_view version{};    // non-empty only at the root: enables -V/--version

  const CommandSpec* find_subcommand(std::string_view word) const;
  const ArgSpec* find_long(std::string_view word) const;
  const ArgSpec* find_short(char c) const;
};

// What the parser matched for one command of the tree it walked: every
// given (or defaulted) argument's values, and the chosen subcommand. Values
// have already passed their kind's check; a flag given has one empty value.
class Matches {
 public:
  explicit Matches(const CommandSpec& command) : command_(&command) {}

  const CommandSpec& command() const { return *command_; }
  void add(const ArgSpec& arg, std::string value) { values_[&arg].push_back(std::move(value)); }
  bool contains(const ArgSpec& arg) const { return values_.count(&arg) != 0; }
  // The values of the argument at `position` in the command's declaration,
  // or null when it was neither given nor defaulted.
  const std::vector<std::string>* values(size_t position) const;

  std::shared_ptr<Matches> subcommand;  // set when a subcommand was chosen

 private:
  const CommandSpec* command_;
  // Keyed by the declaration in the tree the parser walked. A global
  // argument given below the command that declares it is kept in that
  // command's matches.
  std::map<const ArgSpec*, std::vector<std::string>> values_;
};

// Checks `value` against the argument's kind; the error text is the reason
// shown after "invalid value '...' for '...': ".
Status check_value(const ArgSpec& arg, std::string_view value);

Result<std::uint64_t> parse_unsigned_argument(std::string_view value);

}  // namespace vorsa
