/*
 * Checks how the words of a `vo` command line become typed arguments, a help or version text, or a
 * usage error; no command is run. Words first go through the rewriting that gives shorthands a
 * command name, then through the parser, whose outcome holds either a Cli or a ParseExit. Helpers
 * unpack the side a test wants and record a failure when the other comes back. Later tests walk
 * the command table itself, building command lines from its rows, so a table change can fail here
 * without any new case. Many expectations pin message texts, so rewording help or errors means
 * editing them too.
 */
#include <gtest/gtest.h>

#include <set>

#include "vo/args/argument_groups.hpp"
#include "vo/commands/command_table.hpp"
#include "vo/entry.hpp"

namespace vorsa {
namespace {

using Words = std::vector<std::string>;

// Parses `vo <words...>` after the entry's rewriting.
ParseOutcome parse(const Words& words) {
  // The program name has to come first, because the rewriting looks at the word after it: {"3",
  // "2"} becomes `vo 3 2` and then `vo quick-attach 3 2`.
  Words argv{"vo"};
  argv.insert(argv.end(), words.begin(), words.end());
  return parse_cli(rewrite_arguments(std::move(argv)));
}

// Joins with single spaces and no quoting, for failure messages only: an empty word shows up as
// nothing but an extra space.
std::string show(const Words& words) {
  std::string out = "vo";
  for (const auto& w : words) out += " " + w;
  return out;
}

// A command line that is refused is recorded with ADD_FAILURE, which does not stop the test, so
// the caller goes on with an empty Cli. Code that reads the command from it should check that
// there is one first, as args_of does.
Cli parse_ok(const Words& words) {
  auto outcome = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << show(words) << " did not parse:\n" << exit->text;
    return {};
  }
  return std::get<Cli>(outcome);
}

// The parser exits for help and version as well as for errors, so getting a ParseExit does not by
// itself mean a refusal: callers check the status and the output stream too.
ParseExit parse_exit(const Words& words) {
  auto outcome = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
  ADD_FAILURE() << show(words) << " parsed, expected the parser to exit";
  return {};
}

// The id picks the return type at compile time and is compared with the parsed command at run
// time. The comparison comes before get<Id>(), so a line that parses to another command gives a
// readable failure and default arguments. Naming the id also makes each caller check which command
// was chosen, as with the alias `ls`.
template <CommandId Id>
ArgsOf<Id> args_of(const Words& words) {
  Cli cli = parse_ok(words);
  if (!cli.command || cli.command->id() != Id) {
    ADD_FAILURE() << show(words) << " did not parse to the expected command";
    return {};
  }
  return cli.command->get<Id>();
}

TEST(CliParse, RootWithoutCommand) {
  Cli bare = parse_ok({});
  EXPECT_FALSE(bare.json);
  EXPECT_FALSE(bare.command);
  Cli json = parse_ok({"--json"});
  EXPECT_TRUE(json.json);
  EXPECT_FALSE(json.command);
}

// The flag is accepted before the command, after it, between `message` and its subcommand, and
// among a subcommand's own options, where it must not swallow the `hi` that follows.
TEST(CliParse, JsonIsGlobalAtAnyDepth) {
  for (const Words& w : {Words{"--json", "list"}, Words{"list", "--json"}, Words{"--json", "message", "inbox"},
                         Words{"message", "inbox", "--json"}, Words{"message", "--json", "inbox"},
                         Words{"message", "send", "--to", "a", "--json", "hi"}}) {
    Cli cli = parse_ok(w);
    EXPECT_TRUE(cli.json) << show(w);
    EXPECT_TRUE(cli.command) << show(w);
  }
  // Being accepted at several depths does not make it repeatable: one before and one after `list`
  // count as two uses of the same flag.
  EXPECT_EQ(parse_exit({"--json", "list", "--json"}).status, 2);
}

TEST(CliParse, ListAliasAndRunning) {
  EXPECT_TRUE(args_of<CommandId::list>({"ls", "--running"}).running);
  EXPECT_FALSE(args_of<CommandId::list>({"list"}).running);
  EXPECT_TRUE(args_of<CommandId::snapshot>({"snapshot", "--running"}).running);
}

TEST(CliParse, StartDefaultsAndCommandAfterSeparator) {
  auto a = args_of<CommandId::start>({"start", "--", "claude", "--model", "x"});
  // The separator itself is dropped, and what follows belongs to the started command: `--model` is
  // not looked up among the options of `start`.
  EXPECT_EQ(a.command, (std::vector<std::string>{"claude", "--model", "x"}));
  EXPECT_EQ(a.workspace, ".");
  EXPECT_EQ(a.tag, "default");
  EXPECT_EQ(a.cpu_period_us, 100000u);
  EXPECT_EQ(a.startup_timeout_ms, 10000u);
  EXPECT_FALSE(a.attach);
  EXPECT_FALSE(a.no_skip_permissions);
  // Options without a default stay unset, so later code can tell "not given" from a given value,
  // zero included.
  EXPECT_FALSE(a.engine || a.profile || a.cwd || a.memory || a.pids || a.cpu_quota_us || a.history_bytes);

  // A separator with nothing after it is no error; it leaves the command empty, as if it had not
  // been typed.
  EXPECT_TRUE(args_of<CommandId::start>({"start", "--"}).command.empty());

  // Unlike the other value options of `start`, `--env` may be repeated, and the values keep their
  // order. In `--env=B=2` only the first `=` splits the option from its value, which leaves `B=2`.
  auto env = args_of<CommandId::start>({"start", "--env", "A=1", "--env=B=2"});
  EXPECT_EQ(env.env, (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(CliParse, StartEveryOption) {
  // Mixes `--name value` with `--name=value`, and gives values that differ from the defaults, so
  // an option stored in the wrong field shows.
  auto a = args_of<CommandId::start>({"start",
                                      "--workspace",
                                      "/w",
                                      "--tag=t",
                                      "--engine",
                                      "codex",
                                      "--profile",
                                      "p",
                                      "--cwd",
                                      "/c",
                                      "--memory",
                                      "1G",
                                      "--pids",
                                      "+7",
                                      "--cpu-quota-us",
                                      "5000",
                                      "--cpu-period-us",
                                      "20000",
                                      "--history-bytes",
                                      "4096",
                                      "--attach",
                                      "--startup-timeout-ms",
                                      "0",
                                      "--no-skip-permissions",
                                      "--",
                                      "-x"});
  EXPECT_EQ(a.workspace, "/w");
  EXPECT_EQ(a.tag, "t");
  EXPECT_EQ(a.engine, "codex");
  EXPECT_EQ(a.profile, "p");
  EXPECT_EQ(a.cwd, "/c");
  EXPECT_EQ(a.memory, "1G");
  // One leading plus sign is part of a number, so `+7` reads as 7; UsageErrors has `++1` refused.
  EXPECT_EQ(a.pids, 7u);
  EXPECT_EQ(a.cpu_quota_us, 5000u);
  EXPECT_EQ(a.cpu_period_us, 20000u);
  EXPECT_EQ(a.history_bytes, 4096u);
  EXPECT_TRUE(a.attach);
  // A typed 0 is a value of its own and must replace the default of 10000, not be taken for "not
  // given".
  EXPECT_EQ(a.startup_timeout_ms, 0u);
  EXPECT_TRUE(a.no_skip_permissions);
  EXPECT_EQ(a.command, (std::vector<std::string>{"-x"}));
}

TEST(CliParse, TargetCommands) {
  auto attach = args_of<CommandId::attach>({"attach", "abc", "--history-bytes", "10"});
  EXPECT_EQ(attach.target.selector, "abc");
  EXPECT_EQ(attach.history_bytes, 10u);

  // Options and positionals may be mixed. Positionals fill up in order whatever stands between
  // them: `s1` is the first and becomes the selector, `hello` the second and becomes the text.
  auto send = args_of<CommandId::send>({"send", "--tag", "t", "s1", "hello", "--enter", "--hex", "--stdin"});
  EXPECT_EQ(send.target.selector, "s1");
  EXPECT_EQ(send.target.tag, "t");
  EXPECT_EQ(send.text, "hello");
  // The parser takes a text together with `--stdin`; it does not treat the two as a conflict.
  EXPECT_TRUE(send.enter && send.hex && send.stdin);

  // After the separator a word with leading dashes is plain text and fills the next free
  // positional, here the text after the selector `s1`.
  auto after_separator = args_of<CommandId::send>({"send", "s1", "--", "--not-an-option"});
  EXPECT_EQ(after_separator.text, "--not-an-option");

  auto capture = args_of<CommandId::capture>({"capture", "-o", "out.txt", "--screen", "--plain", "--bytes", "5"});
  EXPECT_EQ(capture.output, "out.txt");
  EXPECT_TRUE(capture.screen && capture.plain);
  EXPECT_EQ(capture.bytes, 5u);
  // A short option's value may be attached: `-oout` is `-o` with the value `out`.
  EXPECT_EQ(args_of<CommandId::capture>({"capture", "-oout"}).output, "out");

  auto status = args_of<CommandId::status>({"status", "--workspace", "/w"});
  EXPECT_EQ(status.workspace, "/w");
  EXPECT_FALSE(status.selector);

  auto kill = args_of<CommandId::kill>({"kill", "abc"});
  EXPECT_EQ(kill.signal, "TERM");
  EXPECT_EQ(kill.grace_ms, 2000u);
  // As with the start-up timeout, an explicit 0 must win over the default, here 2000.
  EXPECT_EQ(args_of<CommandId::kill>({"kill", "--grace-ms", "0"}).grace_ms, 0u);
  EXPECT_EQ(args_of<CommandId::kill>({"kill", "--grace-ms", "+7", "--signal", "KILL"}).grace_ms, 7u);

  EXPECT_TRUE(args_of<CommandId::forget>({"forget", "abc", "--force"}).force);

  auto rename = args_of<CommandId::rename>({"rename", "abc", "--tag", "new"});
  EXPECT_EQ(rename.selector, "abc");
  EXPECT_FALSE(rename.workspace);
  EXPECT_EQ(rename.tag, "new");

  // Only the form of the values is checked at this stage. A range that ends before it starts
  // (after 10, before 5), a count of 0 and a kind named `anything` all parse, so whoever uses
  // these arguments has to deal with them.
  auto transcript = args_of<CommandId::transcript>({"transcript", "--after", "10", "--before", "5", "--last", "0",
                                                    "--kind", "anything", "--follow", "--max-line-bytes", "100"});
  EXPECT_EQ(transcript.after, 10u);
  EXPECT_EQ(transcript.before, 5u);
  EXPECT_EQ(transcript.last, 0u);
  EXPECT_EQ(transcript.kind, "anything");
  EXPECT_TRUE(transcript.follow);
  EXPECT_EQ(transcript.max_line_bytes, 100u);
}

TEST(CliParse, SmallCommands) {
  auto watch = args_of<CommandId::watch>({"watch"});
  EXPECT_FALSE(watch.jsonl || watch.all || watch.workspace);
  EXPECT_EQ(args_of<CommandId::state_report>({"state-report", "working"}).state, ReportedState::working);
  EXPECT_EQ(args_of<CommandId::completions>({"completions", "zsh"}).shell, CompletionShell::zsh);
  auto launch = args_of<CommandId::launch_spec>({"launch-spec", "--engine", "e", "--no-skip-permissions"});
  EXPECT_EQ(launch.engine, "e");
  EXPECT_TRUE(launch.no_skip_permissions);
  EXPECT_EQ(parse_ok({"launch-exec", "--cwd", "/x"}).command->id(), CommandId::launch_exec);
  // The first element spells out std::pair so that the list's element type can be deduced; the
  // plain braces after it are then converted to that type. Without it the loop does not compile.
  for (auto [word, id] : {std::pair{"prune", CommandId::prune},
                          {"engines", CommandId::engines},
                          {"profiles", CommandId::profiles},
                          {"doctor", CommandId::doctor},
                          {"whoami", CommandId::whoami},
                          {"hotkeys", CommandId::hotkeys}}) {
    EXPECT_EQ(parse_ok({word}).command->id(), id) << word;
  }
}

TEST(CliParse, ShorthandForms) {
  // These lines depend on the rewriting in parse(): `3` alone is not a command name and reaches
  // the parser as `quick-attach 3`.
  auto qa = args_of<CommandId::quick_attach>({"3"});
  EXPECT_EQ(qa.workspace_index, 3u);
  EXPECT_FALSE(qa.session);
  // Leading zeros do not mean octal: `010` is ten, not eight.
  EXPECT_EQ(args_of<CommandId::quick_attach>({"010"}).workspace_index, 10u);
  // The second word stays text even when it is all digits, so "2" and "review" arrive in the same
  // field and are told apart later.
  EXPECT_EQ(args_of<CommandId::quick_attach>({"3", "2"}).session, "2");
  EXPECT_EQ(args_of<CommandId::quick_attach>({"3", "review"}).session, "review");
  // The parser sets no lower limit of 1 on the index; 0 gets through.
  EXPECT_EQ(args_of<CommandId::quick_attach>({"0"}).workspace_index, 0u);

  EXPECT_TRUE(args_of<CommandId::quick_launch>({"-"}).rest.empty());
  EXPECT_EQ(args_of<CommandId::quick_launch>({"quick-launch", "a", "b", "c"}).rest,
            (std::vector<std::string>{"a", "b", "c"}));
  // The separator may stand in the middle. It is removed and the words on both sides join into one
  // list, so its position cannot be recovered from `rest`. It is still needed here: without it
  // `-la` is refused as an unknown option, as UsageErrors checks.
  EXPECT_EQ(args_of<CommandId::quick_launch>({"-", "claude", "t", "--", "ls", "-la"}).rest,
            (std::vector<std::string>{"claude", "t", "ls", "-la"}));
  EXPECT_EQ(args_of<CommandId::quick_launch>({"-", "--", "htop", "-d", "5"}).rest,
            (std::vector<std::string>{"htop", "-d", "5"}));
}

TEST(CliParse, MessageSubcommands) {
  const std::string id = "0190a4b2-7c3d-7e5f-8a9b-0c1d2e3f4a5b";
  // std::get names the expected subcommand and throws if another one was parsed, which fails the
  // test.
  auto send = std::get<MessageSendArgs>(args_of<CommandId::message>({"message", "send", "hello"}));
  EXPECT_EQ(send.text, "hello");
  EXPECT_EQ(send.kind, "note");
  // Naming no recipient is accepted here, and so is naming one together with `--all` in the next
  // case; the parser leaves both for later.
  EXPECT_FALSE(send.to || send.all || send.to_engine);

  auto both = std::get<MessageSendArgs>(
      args_of<CommandId::message>({"message", "send", "--to", "a", "--all", "--kind", "handoff", "--raw", "hi"}));
  EXPECT_EQ(both.to, "a");
  EXPECT_TRUE(both.all);
  EXPECT_EQ(both.kind, "handoff");
  EXPECT_FALSE(both.delivery.pane);
  EXPECT_TRUE(both.delivery.raw);

  auto reply = std::get<MessageReplyArgs>(
      args_of<CommandId::message>({"message", "reply", id, "thanks", "--pane", "--or-inbox"}));
  EXPECT_EQ(reply.message_id.to_string(), id);
  // A reply without `--kind` leaves the kind unset, whereas `message send` fills in `note`.
  EXPECT_FALSE(reply.kind);
  EXPECT_EQ(reply.text, "thanks");
  EXPECT_TRUE(reply.delivery.pane && reply.delivery.or_inbox);

  // Every form of the UUID reader names the same message.
  for (const std::string form :
       {"0190A4B2-7C3D-7E5F-8A9B-0C1D2E3F4A5B", "0190a4b27c3d7e5f8a9b0c1d2e3f4a5b",
        "{0190a4b2-7c3d-7e5f-8a9b-0c1d2e3f4a5b}", "urn:uuid:0190a4b2-7c3d-7e5f-8a9b-0c1d2e3f4a5b"}) {
    // Upper case, no hyphens, braces and the urn prefix all come back from to_string() in the one
    // lower-case hyphenated form, so ids can be compared as text after parsing. This variable
    // hides the helper show() inside the loop, hence the plain `form` in the message.
    auto show = std::get<MessageShowArgs>(args_of<CommandId::message>({"message", "show", form}));
    EXPECT_EQ(show.message_id.to_string(), id) << form;
  }

  // No ids and no `--all` is a valid line, so this case reaches the command as an empty list with
  // `all` false.
  auto ack_none = std::get<MessageAckArgs>(args_of<CommandId::message>({"message", "ack"}));
  EXPECT_TRUE(ack_none.message_ids.empty());
  EXPECT_FALSE(ack_none.all);
  const std::string id2 = "0190a4b2-7c3d-7e5f-8a9b-000000000002";
  // An option between two ids does not end the list: both are collected, in the order typed.
  auto ack_two = std::get<MessageAckArgs>(args_of<CommandId::message>({"message", "ack", id2, "--all", id}));
  ASSERT_EQ(ack_two.message_ids.size(), 2u);
  EXPECT_EQ(ack_two.message_ids[0].to_string(), id2);
  EXPECT_EQ(ack_two.message_ids[1].to_string(), id);
  EXPECT_TRUE(ack_two.all);

  auto inbox = std::get<MessageInboxArgs>(args_of<CommandId::message>({"message", "inbox"}));
  EXPECT_FALSE(inbox.new_ || inbox.from);
  EXPECT_TRUE(std::get<MessageInboxArgs>(args_of<CommandId::message>({"message", "inbox", "--new"})).new_);
  EXPECT_FALSE(std::get<MessageLogArgs>(args_of<CommandId::message>({"message", "log"})).workspace);
  EXPECT_FALSE(std::get<MessageGcArgs>(args_of<CommandId::message>({"message", "gc"})).workspace);
}

TEST(CliParse, PathsTakeAnyBytesTextsMustBeUtf8) {
  // The byte 0xE9 opens a three-byte sequence in UTF-8, and nothing follows it, so the string is
  // not valid UTF-8, though it can be a file name on Linux.
  const std::string latin1 = "caf\xe9";
  EXPECT_EQ(args_of<CommandId::status>({"status", "--workspace", latin1}).workspace, latin1);
  EXPECT_EQ(args_of<CommandId::start>({"start", "--", latin1}).command.front(), latin1);
  // Empty values are split the other way round from odd bytes: a tag may be empty, while a
  // workspace path may not, whether the empty value is a word of its own or follows the `=`.
  EXPECT_EQ(args_of<CommandId::status>({"status", "--tag", ""}).tag, "");
  EXPECT_EQ(parse_exit({"status", "--tag", latin1}).status, 2);
  EXPECT_EQ(parse_exit({"status", "--workspace", ""}).status, 2);
  EXPECT_EQ(parse_exit({"status", "--workspace="}).status, 2);
}

// Command lines the parser must refuse, with the text its error must hold.
TEST(CliParse, UsageErrors) {
  // Some neighbours differ on purpose. `--grace-ms=-1` hands over -1, which is no valid number,
  // while a separate `-1` looks like an option, so the value counts as missing.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds. Twenty nines as
  // the first word are all digits, so they become `quick-attach` and fail on range; `3x` is not
  // rewritten and fails as a command name, and so does the 3 in `--json 3`, not being the first
  // word.
  const std::vector<std::pair<Words, std::string>> cases{
      {{"strat"}, "a similar subcommand exists: 'start'"},
      {{"help"}, "unrecognized subcommand 'help'"},
      {{"message", "help"}, "unrecognized subcommand 'help'"},
      {{"list", "--version"}, "unexpected argument '--version'"},
      {{"list", "-V"}, "unexpected argument '-V'"},
      {{"kill", "--grace-ms=-1"}, "invalid value '-1' for '--grace-ms <GRACE_MS>'"},
      {{"kill", "--grace-ms", "-1"}, "a value is required for '--grace-ms <GRACE_MS>'"},
      {{"kill", "--grace-ms", "1.5"}, "invalid digit found in string"},
      {{"kill", "--grace-ms", "x"}, "invalid digit found in string"},
      {{"kill", "--grace-ms", ""}, "cannot parse integer from empty string"},
      {{"start", "--pids", "0x10"}, "invalid digit found in string"},
      {{"start", "--pids", "010 "}, "invalid digit found in string"},
      {{"start", "--pids", "99999999999999999999"}, "number too large to fit in target type"},
      {{"start", "--pids", "18446744073709551616"}, "number too large to fit in target type"},
      {{"start", "--pids", "++1"}, "invalid digit found in string"},
      {{"99999999999999999999"}, "invalid value '99999999999999999999' for '<WORKSPACE_INDEX>'"},
      {{"3x"}, "unrecognized subcommand '3x'"},
      {{"-3"}, "unexpected argument '-3'"},
      {{"--json", "3"}, "unrecognized subcommand '3'"},
      {{"start", "claude"}, "use '-- claude'"},
      {{"start", "--tag", "a", "--tag", "b"}, "cannot be used multiple times"},
      {{"start", "--attach", "--attach"}, "cannot be used multiple times"},
      {{"status", "--tag", "a", "--tag=b"}, "cannot be used multiple times"},
      {{"start", "--tag"}, "a value is required for '--tag <TAG>'"},
      {{"start", "--attach=yes"}, "unexpected value 'yes' for '--attach'"},
      {{"start", "--workspce", "x"}, "a similar argument exists: '--workspace'"},
      {{"start", "--ta", "x"}, "unexpected argument '--ta'"},
      {{"capture", "--plain"}, "--screen"},
      {{"forget", "abc"}, "--force"},
      {{"rename"}, "<SESSION>"},
      {{"completions"}, "<SHELL>"},
      {{"completions", "tcsh"}, "[possible values: bash, elvish, fish, powershell, zsh]"},
      {{"state-report", "Idle"}, "[possible values: idle, waiting, working]"},
      {{"state-report", "busy"}, "invalid value 'busy' for '<STATE>'"},
      {{"quick-attach"}, "<WORKSPACE_INDEX>"},
      {{"-", "claude", "t", "ls", "-la"}, "unexpected argument '-la'"},
      {{"status", "a", "b"}, "unexpected argument 'b'"},
      {{"message", "--json"}, "requires a subcommand"},
      {{"message", "reply", "not-a-uuid", "text"}, "invalid value 'not-a-uuid' for '<MESSAGE_ID>'"},
      {{"message", "reply", "0190a4b2-7c3d-7e5f-8a9b-0c1d2e3f4a5b"}, "<TEXT>"},
      {{"message", "show"}, "<MESSAGE_ID>"},
      {{"message", "ack", "nope"}, "invalid value 'nope'"},
      {{"message", "send"}, "<TEXT>"},
      {{"message", "send", "--all", "--all", "x"}, "cannot be used multiple times"},
      {{"message", "send", "a", "b"}, "unexpected argument 'b'"},
      {{"watch", "--workspace"}, "a value is required"},
  };
  for (const auto& [words, needle] : cases) {
    ParseExit exit = parse_exit(words);
    EXPECT_EQ(exit.status, 2) << show(words);
    EXPECT_TRUE(exit.to_stderr) << show(words);
    // The needle is only searched for, so a short one such as `--screen` asks that the error name
    // the missing option and leaves the rest of the wording free.
    EXPECT_NE(exit.text.find(needle), std::string::npos) << show(words) << " printed:\n" << exit.text;
    EXPECT_NE(exit.text.find("Usage: vo"), std::string::npos) << show(words);
  }
}

// `message` alone prints the full help but still fails with status 2 on standard error, so a
// script does not take it for success. With any flag added, as in `message --json`, the short
// "requires a subcommand" error appears instead.
TEST(CliParse, MessageAloneShowsItsHelpAsAnError) {
  ParseExit exit = parse_exit({"message"});
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.to_stderr);
  EXPECT_NE(exit.text.find("Send or read messages between sibling agent sessions"), std::string::npos);
  EXPECT_NE(exit.text.find("Usage: vo message"), std::string::npos);
  // The two leading spaces aim at the row of the subcommand list, not at the word somewhere in a
  // sentence.
  EXPECT_NE(exit.text.find("  inbox"), std::string::npos);
}

TEST(CliParse, HelpAndVersion) {
  ParseExit version = parse_exit({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.to_stderr);
  // The whole text is compared, line end included, so a new version number has to be entered here
  // and in the `-V` check below.
  EXPECT_EQ(version.text, "vo 0.1.3\n");
  EXPECT_EQ(parse_exit({"-V"}).text, "vo 0.1.3\n");

  // Help is answered before required arguments are checked: `forget --help` succeeds though
  // `forget` without `--force` is an error, and `kill --help` or `message send -h` need no other
  // words. Options typed before it do not get in the way.
  for (const Words& w : {Words{"--help"}, Words{"-h"}, Words{"kill", "--help"}, Words{"message", "send", "-h"},
                         Words{"forget", "--help"}, Words{"--json", "start", "--tag", "x", "--help"}}) {
    ParseExit help = parse_exit(w);
    EXPECT_EQ(help.status, 0) << show(w);
    EXPECT_FALSE(help.to_stderr) << show(w);
    EXPECT_NE(help.text.find("Usage: vo"), std::string::npos) << show(w);
  }

  // The root listing shows the listed commands only, in table order.
  std::string root = parse_exit({"--help"}).text;
  // The spaces around each name tie the search to the name column, since words like "start" or
  // "list" may also occur in descriptions.
  EXPECT_LT(root.find("  start "), root.find("  list "));
  EXPECT_LT(root.find("  completions "), root.find("  hotkeys "));
  // `ls` is searched with its spaces because the bare letters could turn up inside other words; it
  // works as an alias but gets no row.
  for (const char* hidden : {"launch-spec", "launch-exec", "quick-attach", "quick-launch", "  ls "}) {
    EXPECT_EQ(root.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(root.find("Emit machine-readable JSON where applicable"), std::string::npos);

  std::string start = parse_exit({"start", "--help"}).text;
  EXPECT_NE(start.find("`--dangerously-bypass-approvals- and-sandbox`"), std::string::npos);
  EXPECT_NE(start.find("[default: 100000]"), std::string::npos);
  // No variable is removed from an agent's environment without a word.
  EXPECT_NE(start.find("Provider credential variables (OPENAI_API_KEY, ANTHROPIC_API_KEY and the like) are removed "
                       "for every agent engine"),
            std::string::npos);
  std::string state = parse_exit({"state-report", "--help"}).text;
  EXPECT_NE(state.find("[possible values: idle, waiting, working]"), std::string::npos);
}

// The fewest words that choose `cmd`: its name, its required positionals
// and options with a value of their kind, then the same for its first
// subcommand when it needs one.
Words minimal_words(const CommandSpec& cmd) {
  Words words{std::string(cmd.name)};
  for (const auto& a : cmd.args) {
    if (!a.required) continue;
    // Positionals are given by value alone; an option needs its name in front.
    if (!a.positional()) words.push_back(cat("--", a.long_name));
    // A required flag ends here with just its name, as for `forget`, whose line becomes `forget
    // --force`.
    if (!a.takes_value()) continue;
    const auto& values = a.choices;
    // A fixed choice wins over the kind, as only a listed word passes; then come a valid UUID, `1`
    // for numbers and sizes, and `x` for the rest. A new kind that refuses `x` needs its own
    // branch as soon as a required argument uses it, or RowsFollowDeclarationOrder fails to parse
    // that row.
    words.push_back(!values.empty()                                         ? std::string(values.front())
                    : a.kind == ValueKind::uuid                             ? "0190a4b2-7c3d-7e5f-8a9b-0c1d2e3f4a5b"
                    : a.kind == ValueKind::u64 || a.kind == ValueKind::size ? "1"
                                                                            : "x");
  }
  // The recursion goes down the first subcommand at each level, so the others are not tried. A
  // command that requires a subcommand must have at least one, or front() has nothing to return.
  if (cmd.subcommand_required) {
    for (auto& w : minimal_words(cmd.subcommands.front())) words.push_back(std::move(w));
  }
  return words;
}

TEST(CommandTable, RowsFollowDeclarationOrder) {
  const auto& table = root_command().subcommands;
  // Adding or removing a command means changing this count, the CommandArgs alternatives and the
  // CommandId values together.
  ASSERT_EQ(table.size(), 25u);
  ASSERT_EQ(std::variant_size_v<CommandArgs>, table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const Words words = minimal_words(table[i]);
    Cli cli = parse_ok(words);
    ASSERT_TRUE(cli.command) << show(words);
    // Row i must parse to the id whose number is i. A row put in the middle of the table without
    // its id at the same place shifts every later row and fails from there on.
    EXPECT_EQ(static_cast<size_t>(cli.command->id()), i) << show(words);
  }
  std::set<std::string_view> hidden;
  for (const auto& row : table) {
    if (row.hidden) hidden.insert(row.name);
  }
  // Comparing the whole set catches both a command hidden by mistake and one that lost its mark.
  // HelpAndVersion looks for the same four names in the printed help.
  EXPECT_EQ(hidden, (std::set<std::string_view>{"launch-spec", "launch-exec", "quick-attach", "quick-launch"}));
}

// Defaults reach the records through the same value check as typed values,
// an option required with another names one of its command, and the
// completion scripts rely on one meaning per option name.
TEST(CommandTable, DefaultsPassTheirKindAndOptionNamesAgree) {
  std::map<std::string_view, bool> takes_value;
  // A std::function rather than plain `auto`, because the lambda calls itself by name to go down
  // into subcommands.
  std::function<void(const CommandSpec&)> visit = [&](const CommandSpec& cmd) {
    for (const auto& a : cmd.args) {
      if (a.default_value) {
        // Runs the default through the check for typed values, so a number option with a default
        // of `abc`, say, is caught here and not when a user leaves the option out.
        EXPECT_TRUE(check_value(a, *a.default_value)) << cmd.name << " --" << a.long_name;
      }
      if (!a.requires_option.empty()) {
        // The lookup is in the same command, so a misspelt name, or an option that only another
        // command has, fails.
        EXPECT_NE(cmd.find_long(a.requires_option), nullptr) << cmd.name << " --" << a.long_name;
      }
      if (a.positional()) continue;
      // emplace leaves an existing entry alone, so the first command seen with a name sets the
      // meaning and later ones are compared with it. Since `--all` is a bare flag in `message
      // send`, no other command may give it a value.
      auto [it, fresh] = takes_value.emplace(a.long_name, a.takes_value());
      EXPECT_EQ(it->second, a.takes_value()) << "--" << a.long_name;
    }
    for (const auto& sub : cmd.subcommands) visit(sub);
  };
  visit(root_command());
}

TEST(Entry, RewritesOnlyTheFirstArgument) {
  // A first word of digits is kept and gets `quick-attach` in front, with `03` left as typed; a
  // lone `-` is replaced by `quick-launch`. The rest must come back unchanged, including an empty
  // first word, which must not pass as "all digits", and a line with no words at all.
  const std::vector<std::pair<Words, Words>> cases{
      {{"vo", "3", "2"}, {"vo", "quick-attach", "3", "2"}},
      {{"vo", "03"}, {"vo", "quick-attach", "03"}},
      {{"vo", "-"}, {"vo", "quick-launch"}},
      {{"vo", "-", "codex", "review"}, {"vo", "quick-launch", "codex", "review"}},
      {{"vo", "3x"}, {"vo", "3x"}},
      {{"vo", "-3"}, {"vo", "-3"}},
      {{"vo", "--json", "3"}, {"vo", "--json", "3"}},
      {{"vo", ""}, {"vo", ""}},
      {{"vo"}, {"vo"}},
      {{"vo", "list", "3"}, {"vo", "list", "3"}},
  };
  // The inputs already hold the program name, so a failure message here begins with `vo vo`.
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_arguments(in), out) << show(in);
}

}  // namespace
}  // namespace vorsa
