// A command of `vo` declared with the record its handler takes: its
// CommandSpec, how the parser's matches become the record, and the
// handler. A command with subcommands (`vo message`) is a group of such
// commands; the command table (commands/command_table.hpp) is the group
// below the root.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/paths.hpp"
#include "vo/args/arg_binding.hpp"
#include "vo/args/arg_spec.hpp"

namespace vorsa {

// What the entry lends to every handler.
struct Invocation {
  bool json = false;   // the global --json
  Paths paths;         // discovered, with the four base directories created, before any handler runs
  ProcessRoots roots;  // where containment finds the cgroup root and the trusted helpers
};

// A command declared with the record its handler takes: its CommandSpec,
// how the parser's matches for it become the record, and the handler.
template <typename Record>
class Command {
 public:
  using Handler = Status (*)(const Invocation&, const Record&);

  // A command of its own arguments: `spec` without them, each argument
  // bound to the member of the record it fills, and the handler.
  Command(CommandSpec spec, ArgList<Record> args, Handler handler) : spec_(std::move(spec)) {
    for (const auto& a : args) spec_.args.push_back(a.spec);
    fill_ = [args = std::move(args)](const Matches& m) { return fill_record(args, m); };
    run_ = handler;
  }

  // A command whose subcommands are `subs`, in that order; its record is
  // the variant of theirs, alternative i filled and run by subs[i].
  template <typename... Subs>
  static Command group(CommandSpec spec, Command<Subs>... subs);

  const CommandSpec& spec() const { return spec_; }
  Result<Record> fill(const Matches& m) const { return fill_(m); }
  Status run(const Invocation& inv, const Record& record) const { return run_(inv, record); }

 private:
  template <typename>
  friend class Command;

  using Fill = std::function<Result<Record>(const Matches&)>;
  using Run = std::function<Status(const Invocation&, const Record&)>;

  Command(CommandSpec spec, Fill fill, Run run)
      : spec_(std::move(spec)), fill_(std::move(fill)), run_(std::move(run)) {}

  // `sub` as the command of alternative I of this command's record.
  template <size_t I, typename Sub>
  static Command alternative(const Command<Sub>& sub);

  CommandSpec spec_;
  Fill fill_;
  Run run_;
};

template <typename Record>
template <typename... Subs>
Command<Record> Command<Record>::group(CommandSpec spec, Command<Subs>... subs) {
  static_assert(std::is_same_v<Record, std::variant<Subs...>>, "a group's record is the variant of its subcommands'");
  const auto rows = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::make_shared<const std::vector<Command>>(std::vector<Command>{alternative<I>(subs)...});
  }
  (std::index_sequence_for<Subs...>{});
  for (const auto& row : *rows) spec.subcommands.push_back(row.spec());
  // The parser has matched one subcommand of the group by its name, or by
  // an alias, which it resolves to the name.
  Fill fill = [rows](const Matches& m) -> Result<Record> {
    if (!m.subcommand) return Error("a subcommand is required but one was not provided", ErrorKind::invalid_input);
    const std::string_view name = m.subcommand->command().name;
    for (const auto& row : *rows) {
      if (row.spec().name == name) return row.fill(*m.subcommand);
    }
    return Error(cat("the subcommand '", name, "' wasn't recognized"), ErrorKind::invalid_input);
  };
  Run run = [rows](const Invocation& inv, const Record& record) { return (*rows)[record.index()].run(inv, record); };
  return Command(std::move(spec), std::move(fill), std::move(run));
}

template <typename Record>
template <size_t I, typename Sub>
Command<Record> Command<Record>::alternative(const Command<Sub>& sub) {
  Fill fill = [f = sub.fill_](const Matches& m) -> Result<Record> { return Record(std::in_place_index<I>, TRY(f(m))); };
  Run run = [r = sub.run_](const Invocation& inv, const Record& record) { return r(inv, std::get<I>(record)); };
  return Command(sub.spec_, std::move(fill), std::move(run));
}

}  // namespace vorsa
