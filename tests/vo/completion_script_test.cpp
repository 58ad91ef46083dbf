/*
 * Feeds generated completion scripts to the shells they are meant for and compares the offered
 * candidates with one shared table of typed lines. For bash, zsh, fish and elvish, each test sets
 * up the typed words, runs the completer in a child shell and reduces the printed output to a set
 * of words. PowerShell is only asked to parse its script. Shells other than bash are skipped when
 * they are not installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/sandbox.hpp"
#include "vo/args/completion_script.hpp"
#include "vo/commands/command_table.hpp"

namespace vorsa {
namespace {

// The name is pasted into shell text unquoted, so it has to be a plain program name. `command -v`
// exits with 0 only when the shell can resolve it.
bool have(const std::string& program) { return test::run({"sh", "-c", "command -v " + program}).exit_code() == 0; }

// Collecting into a set makes order and duplicates irrelevant to the comparisons.
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('\t')));  // fish puts descriptions after a tab
    for (std::string w; words >> w;) out.insert(w);
  }
  return out;
}

class CompletionScripts : public ::testing::Test {
 protected:
  std::string write_script(CompletionShell shell) {
    std::string path = sandbox_.path(std::string("vo.") + std::string(enum_name(shell)));
    // The temporary stream closes at the end of this statement, which flushes the script to disk
    // before a shell opens it.
    std::ofstream(path) << completion_script(root_command(), shell);
    return path;
  }
  test::Sandbox sandbox_;
};

// Each case: the words typed so far (the last one being completed), words
// the candidates must hold, and words they must not.
struct CompletionCase {
  std::vector<std::string> words;
  std::set<std::string> expected;
  std::set<std::string> absent;
};

// Two rows need the completer to track option values. In `vo capture --tag message -` the word
// message is the value of --tag, so the options of capture are expected and the subcommand send is
// not. In the `message send --to x --` row, a leading --json and the value x must not hide the
// send options.
const std::vector<CompletionCase>& cases() {
  static const std::vector<CompletionCase> c{
      {{"vo", "st"}, {"start", "status", "state-report"}, {"list", "quick-attach"}},
      {{"vo", ""}, {"start", "list", "message", "hotkeys"}, {"ls", "launch-spec", "quick-launch"}},
      {{"vo", "--"}, {"--json", "--version", "--help"}, {}},
      {{"vo", "kill", "--"}, {"--workspace", "--tag", "--signal", "--grace-ms", "--json", "--help"}, {"--version"}},
      {{"vo", "--json", "message", "send", "--to", "x", "--"}, {"--to", "--pane", "--or-inbox", "--raw", "--from"}, {}},
      {{"vo", "message", ""}, {"send", "reply", "inbox", "log", "show", "ack", "gc"}, {"start"}},
      {{"vo", "ls", "--"}, {"--running"}, {}},
      {{"vo", "completions", ""}, {"bash", "elvish", "fish", "powershell", "zsh"}, {}},
      {{"vo", "state-report", ""}, {"idle", "waiting", "working"}, {}},
      {{"vo", "capture", "--tag", "message", "-"}, {"-o", "--output", "--screen", "--plain"}, {"send"}},
  };
  return c;
}

// Checks the candidates offered for `c`. A shell that filters by the typed
// prefix itself (zsh's compadd, elvish) is given every word of the node, so
// an absent word only counts when it matches that prefix.
void expect_candidates(const CompletionCase& c, const std::set<std::string>& got, const std::string& shown,
                       bool shell_filters) {
  // The last word is the one being completed, so a case must hold at least one word.
  const std::string& prefix = c.words.back();
  for (const auto& w : c.expected) EXPECT_TRUE(got.count(w)) << shown << " lacks " << w;
  for (const auto& w : c.absent) {
    // For `vo st` the word list does not begin with st, so a shell that filters may still be
    // handed it. For `vo` plus an empty word each name matches the empty prefix, so ls has to be
    // absent in those shells too.
    bool filtered_out = shell_filters && w.rfind(prefix, 0) != 0;
    EXPECT_FALSE(got.count(w) && !filtered_out) << shown << " offers " << w;
  }
}

// The empty word becomes '' and so still counts as an argument. Nothing is escaped, so a word in
// the table must not contain a single quote.
std::string sh_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " '" + w + "'";
  return out;
}

TEST_F(CompletionScripts, BashCompletesSubcommandsAndOptions) {
  std::string script = write_script(CompletionShell::bash);
  // The -n option reads the script without running it, so a syntax error is reported here and not
  // as a puzzling lack of candidates.
  auto check = test::run({"bash", "-n", script});
  ASSERT_EQ(check.exit_code(), 0) << check.err;
  for (const auto& c : cases()) {
    std::string program = "source '" + script + "'; COMP_WORDS=(" + sh_words(c.words) +
                          "); COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                          "; _vo; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // COMP_CWORD counts from zero, so `vo st` gives 1, the index of st. Setting the variables and
    // calling _vo by hand replaces what an interactive bash does on Tab. Startup files are
    // disabled so that the user's setup cannot change the result.
    auto r = test::run({"bash", "--norc", "--noprofile", "-c", program});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    expect_candidates(c, words_of(r.out), sh_words(c.words), false);
  }
}

TEST_F(CompletionScripts, ZshCompletesSubcommandsAndOptions) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  std::string script = write_script(CompletionShell::zsh);
  auto check = test::run({"zsh", "-n", script});
  ASSERT_EQ(check.exit_code(), 0) << check.err;
  for (const auto& c : cases()) {
    // The compadd stub prints every candidate it is given.
    std::string program = "source '" + script +
                          "'; compadd() { [[ $1 == -- ]] && shift; print -rl -- \"$@\"; }; _files() { :; }; "
                          "words=(" +
                          sh_words(c.words) + "); CURRENT=" + std::to_string(c.words.size()) + "; _vo";
    // CURRENT is the full word count because zsh arrays start at 1: for `vo st` it is 2. compadd
    // and _files are replaced since the real completion system is not running under -c.
    auto r = test::run({"zsh", "-f", "-c", program});
    expect_candidates(c, words_of(r.out), sh_words(c.words), true);
  }
}

TEST_F(CompletionScripts, FishCompletesSubcommandsAndOptions) {
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  std::string script = write_script(CompletionShell::fish);
  auto check = test::run({"fish", "--no-execute", script});
  ASSERT_EQ(check.exit_code(), 0) << check.err;
  for (const auto& c : cases()) {
    // A final empty word still adds its separator, so {"vo", ""} becomes "vo " with a trailing
    // space, which tells fish that a new word has begun.
    std::string line;
    for (const auto& w : c.words) line += (line.empty() ? "" : " ") + w;
    // Script path and typed line travel as arguments and not inside the program text, so neither
    // needs quoting for fish.
    auto r = test::run({"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script, line});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    expect_candidates(c, words_of(r.out), line, false);
  }
}

// Elvish has no line editor outside an interactive shell, so the test binds
// the completer to a plain variable and calls it with the typed words.
TEST_F(CompletionScripts, ElvishCompletesSubcommandsAndOptions) {
  if (!have("elvish")) GTEST_SKIP() << "elvish is not installed on this machine; its script is not checked";
  std::string script = completion_script(root_command(), CompletionShell::elvish);
  const std::string binding = "set edit:completion:arg-completer[vo] = ";
  auto at = script.find(binding);
  // The binding text must match the generated script exactly. Without this stop, replace would be
  // called with npos and throw.
  ASSERT_NE(at, std::string::npos);
  script.replace(at, binding.size(), "var completer = ");
  for (const auto& c : cases()) {
    std::string path = sandbox_.path("vo.elv");
    // The same path is rewritten for each case with the script followed by one call. Printing one
    // candidate per line with echo gives words_of plain text to split.
    std::ofstream(path) << script << "$completer" << sh_words(c.words) << " | each {|c| echo $c }\n";
    auto r = test::run({"elvish", "-norc", path});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    expect_candidates(c, words_of(r.out), sh_words(c.words), true);
  }
}

TEST_F(CompletionScripts, PowerShellScriptParses) {
  if (!have("pwsh")) GTEST_SKIP() << "PowerShell (pwsh) is not installed on this machine; its script is not checked";
  std::string script = write_script(CompletionShell::powershell);
  // ParseFile builds the syntax tree without executing the script. Its errors land in $e, and a
  // non-empty list is printed and turned into exit status 1.
  auto check = test::run({"pwsh", "-NoProfile", "-Command",
                          "$e = $null; [void][System.Management.Automation.Language.Parser]::ParseFile('" + script +
                              "', [ref]$null, [ref]$e); if ($e.Count) { $e; exit 1 }"});
  EXPECT_EQ(check.exit_code(), 0) << check.out << check.err;
}

}  // namespace
}  // namespace vorsa
