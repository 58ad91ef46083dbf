// The record of the lines entered into an agent's session, end to end: a
// real worker runs a stand-in agent, lines reach it through `vo send` and
// through `vo attach` in a real terminal (typed with a correction, pasted),
// and the record read as `vo transcript` reads it says which were entered,
// while the session runs and after it ended.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/tmux_terminal.hpp"
#include "e2e/worker_session.hpp"
#include "lib/config/text.hpp"
#include "lib/protocol/entered_lines_query.hpp"
#include "support/sandbox.hpp"

namespace vorsa::test {
namespace {

// A stand-in agent: it asks for bracketed pastes, as agents' interfaces do,
// shows each line it reads, reads one line with the terminal's echo off
// when told "login" (the echo is off before it asks), and ends at "quit"
// (each may follow the end mark of a paste: the terminal's canonical mode
// hands the marks on as text).
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
printf '\033[?2004h'
printf 'agent ready\n'
while IFS= read -r line; do
  case "$line" in
    *quit) exit 0 ;;
    *login)
      stty -echo
      printf 'Password: '
      IFS= read -r secret
      stty echo
      printf '\nlogged in\n' ;;
    *) printf 'got <%s>\n' "$line" ;;
  esac
done
)sh";

TEST(EnteredLinesEndToEnd, SentTypedAndPastedLinesAreEnteredAndAPasswordNever) {
  Sandbox sandbox;
  const std::string bin = sandbox.path("bin");
  std::filesystem::create_directories(bin);
  write_file(bin + "/claude", kStandIn, 0755);
  WorkerSession::Options o;
  o.command = {bin + "/claude"};
  o.before_start = [](const Paths& paths, const SessionRecord& r) {
    SessionRecord agent = r;
    agent.engine = "claude";
    auto j = to_json_value(agent);
    ASSERT_TRUE(j);
    ASSERT_TRUE(write_record_json(paths.record(agent.id), *j));
  };
  WorkerSession session(sandbox, o);
  ASSERT_TRUE(session.wait_running()) << session.log();
  const SessionRecord record = *session.record();
  auto entered = [&](const std::string& turn) {
    auto lines = read_entered_lines(session.paths, record);
    EXPECT_TRUE(lines) << lines.error().to_string();
    if (!lines || !*lines) return std::optional<Entered>();
    return std::optional<Entered>((*lines)->entered(turn));
  };

  auto sent = run({VO_BIN, "send", session.id.to_string(), "a line   sent by vo", "--enter"});
  ASSERT_EQ(sent.exit_code(), 0) << sent.err;

  const std::string dir = sandbox.path("pane");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  TmuxTerminal term(dir, 24, 80, shell_quote(VO_BIN) + " attach " + session.id.to_string());
  ASSERT_TRUE(term.wait_for_text("got <a line   sent by vo>"));
  // Typed with a slip that a backspace mends.
  term.type("typed with a slipp");
  term.keys({"BSpace"});
  term.type(" mended");
  term.keys({"Enter"});
  ASSERT_TRUE(term.wait_for_text("got <typed with a slip mended>"));
  // Pasted: the stand-in asked for bracketed pastes, so the attached
  // terminal marks the paste, and the client hands the marks on.
  ASSERT_EQ(term.tmux({"set-buffer", "first pasted line\nsecond pasted line\n"}).exit_code(), 0);
  ASSERT_EQ(term.tmux({"paste-buffer", "-p", "-t", "t"}).exit_code(), 0);
  ASSERT_TRUE(term.wait_for_text("second pasted line>"));
  // A password prompt: nothing typed there is recorded.
  term.type("login");
  term.keys({"Enter"});
  ASSERT_TRUE(term.wait_for_text("Password:"));
  term.type("hunter2");
  term.keys({"Enter"});
  ASSERT_TRUE(term.wait_for_text("logged in"));

  const std::string conversation =
      "a line sent by vo\ntyped with a slip mended\nfirst pasted line\nsecond pasted line\nlogin";
  EXPECT_EQ(entered(conversation), Entered::yes);
  EXPECT_EQ(entered("hunter2"), Entered::no);
  EXPECT_EQ(entered("typed with a slipp mended"), Entered::no);

  // Ended: the file the worker left answers alike.
  term.type("quit");
  term.keys({"Enter"});
  ASSERT_TRUE(session.wait_exit());
  ASSERT_TRUE(phase_is_finished(session.record()->phase));
  EXPECT_EQ(entered(conversation), Entered::yes);
  EXPECT_EQ(entered("hunter2"), Entered::no);
  auto file = read_entered_lines_file(entered_lines_path(session.paths.state_session(session.id)));
  ASSERT_TRUE(file && *file);
  EXPECT_TRUE((*file)->complete());
}

}  // namespace
}  // namespace vorsa::test
