/*
 * Exercises the binding between a record's members and its command-line arguments. One argument
 * list serves for everything: its specs, copied into a command, drive matching and help, and the
 * list itself then turns the matches into a record. The tests follow that path from both ends,
 * checking the defaults held in the specs, the record filled from a parse, and the text shown in
 * help or on refusal.
 */
#include "vo/args/arg_binding.hpp"

#include <gtest/gtest.h>

#include "vo/args/arg_parser.hpp"
#include "vo/args/completion_script.hpp"

namespace vorsa {
namespace {

// Its mode differs from the one Sample gives its framing, so a default taken from the wrong record
// would show as "plain" instead of "framed".
struct Framing {
  std::string mode = "plain";
  std::optional<std::string> note;
};

// Every kind of member an argument fills, each with its own initialiser.
struct Sample {
  std::string signal = "TERM";
  std::uint64_t grace_ms = 2000;
  CompletionShell shell = CompletionShell::fish;
  std::optional<std::uint64_t> limit;
  // A flag's false is not reported as a default: the first test expects none for --force.
  bool force = false;
  std::vector<std::string> words;
  std::string name = "unused";  // required: its initialiser is never a default
  Framing framing{.mode = "framed", .note = std::nullopt};
};

// The framing arguments are written against Framing and lifted to Sample by the nested call, so
// all nine end up in one flat list that can be searched by long name.
ArgList<Sample> sample_args() {
  return arg::concat({
      {
          arg::text(&Sample::signal, {.long_name = "signal", .value_name = "SIGNAL"}),
          arg::u64(&Sample::grace_ms, {.long_name = "grace-ms", .value_name = "GRACE_MS"}),
          arg::choice(&Sample::shell, {.long_name = "shell", .value_name = "SHELL"}),
          arg::u64(&Sample::limit, {.long_name = "limit", .value_name = "LIMIT"}),
          arg::flag(&Sample::force, {.long_name = "force"}),
          arg::text(&Sample::words, {.long_name = "word", .value_name = "WORD"}),
          arg::text(&Sample::name, {.long_name = "name", .value_name = "NAME", .required = true}),
      },
      arg::nested(&Sample::framing,
                  ArgList<Framing>{
                      arg::text(&Framing::mode, {.long_name = "mode", .value_name = "MODE"}),
                      arg::text(&Framing::note, {.long_name = "note", .value_name = "NOTE"}),
                  }),
  });
}

CommandSpec sample_command(const ArgList<Sample>& args) {
  CommandSpec spec{.name = "sample", .about = "A sample"};
  // Only the spec is copied. The tie to the member stays in the list, which is why the tests pass
  // that same list to fill_record after matching.
  for (const auto& a : args) spec.args.push_back(a.spec);
  return spec;
}

// The result refers into the list, so the caller must keep the list alive; the tests hold it in a
// local.
const ArgSpec& find(const ArgList<Sample>& args, std::string_view long_name) {
  for (const auto& a : args) {
    if (a.spec.long_name == long_name) return a.spec;
  }
  ADD_FAILURE() << "no --" << long_name;
  // A reference must be returned even after the failure is recorded, so the list must not be
  // empty.
  return args.front().spec;
}

// An argument's default is its member's initialiser, read from the record
// (for a group, from the larger record's initialiser of the part); members
// that hold nothing until given, and required arguments, have none.
TEST(ArgBinding, DefaultsAreTheRecordsInitialisers) {
  const auto args = sample_args();
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"signal", "TERM"},      {"grace-ms", "2000"},    {"shell", "fish"},
      {"limit", std::nullopt}, {"force", std::nullopt}, {"word", std::nullopt},
      {"name", std::nullopt},  {"mode", "framed"},      {"note", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(find(args, name).default_value, expected) << "--" << name;
}

// Parsed without the defaulted arguments, the record keeps its initialisers,
// and help shows the same values.
TEST(ArgBinding, DefaultsParseBackToTheRecordAndShowInHelp) {
  const auto args = sample_args();
  const CommandSpec spec = sample_command(args);
  auto matched = match_arguments(spec, {"sample", "--name", "x"});
  // An assertion, because std::get on the next step would throw if parsing had ended in a
  // ParseExit. The message is evaluated only on failure, when that alternative is the one held.
  ASSERT_TRUE(std::holds_alternative<Matches>(matched)) << std::get<ParseExit>(matched).text;
  auto record = fill_record(args, std::get<Matches>(matched));
  ASSERT_TRUE(record) << record.error().to_string();
  const Sample initial{};
  EXPECT_EQ(record->signal, initial.signal);
  EXPECT_EQ(record->grace_ms, initial.grace_ms);
  EXPECT_EQ(record->shell, initial.shell);
  EXPECT_EQ(record->framing.mode, "framed");
  EXPECT_EQ(record->name, "x");

  const std::string help = render_help({&spec});
  // The padding is part of the match: each default starts 23 characters after the leading dashes,
  // two past the 21 of --grace-ms <GRACE_MS>.
  for (std::string_view shown : {"--signal <SIGNAL>      [default: TERM]", "--grace-ms <GRACE_MS>  [default: 2000]",
                                 "--mode <MODE>          [default: framed]"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown << " in\n" << help;
  }
}

// A choice's possible values are its enumeration's names, in the table's
// order, for checking, help, suggestions and completion alike.
TEST(ArgBinding, ChoicesAreTheEnumerationsNames) {
  const auto args = sample_args();
  const ArgSpec& shell = find(args, "shell");
  EXPECT_EQ(shell.kind, ValueKind::choice);
  EXPECT_EQ(shell.choices, enum_name_list<CompletionShell>());

  const CommandSpec spec = sample_command(args);
  auto matched = match_arguments(spec, {"sample", "--name", "x", "--shell", "powershell"});
  ASSERT_TRUE(std::holds_alternative<Matches>(matched)) << std::get<ParseExit>(matched).text;
  // Differs from the initialiser, fish, so the value can only have come from the command line.
  EXPECT_EQ(fill_record(args, std::get<Matches>(matched))->shell, CompletionShell::powershell);

  // One letter short of fish, to draw the suggestion; matching itself refuses it, before a record
  // is filled.
  auto refused = match_arguments(spec, {"sample", "--name", "x", "--shell", "fsh"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(refused));
  EXPECT_EQ(std::get<ParseExit>(refused).text,
            "error: invalid value 'fsh' for '--shell <SHELL>'\n"
            "  [possible values: bash, elvish, fish, powershell, zsh]\n"
            "\n  tip: a similar value exists: 'fish'\n"
            "\nUsage: sample [OPTIONS] --name <NAME>\n\nFor more information, try '--help'.\n");
  EXPECT_NE(render_help({&spec}).find("[default: fish] [possible values: bash, elvish, fish, powershell, zsh]"),
            std::string::npos);
}

}  // namespace
}  // namespace vorsa
