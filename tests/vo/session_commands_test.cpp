// `vo status`, `send`, `capture`, `rename`, `whoami` and `state-report` as
// the built program runs them, against crafted records and a FakeWorker.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "api/end/session_removal.hpp"
#include "lib/base/json.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/history/history_format.hpp"
#include "lib/protocol/results.hpp"
#include "lib/sys/proc.hpp"
#include "session_command_fixture.hpp"
#include "vo/foreground.hpp"

namespace vorsa {
namespace {

using test::FakeWorker;

// Puts a newline after every line, the last one included, so comparing a command's whole output
// with the result also checks that the output ends in a newline. {"a", "b"} gives "a\nb\n", and an
// empty list gives an empty string.
std::string text_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Answers every request of the kinds the tests use.
FakeWorker::Answer plain_answer(const FakeWorker::Exchange& e) {
  // The count returned is the one the request announces, not the length of the data that came with
  // it. Tests that care about the two agreeing compare them in the recorded exchange.
  if (auto* send = std::get_if<op::Send>(&e.request.op)) return FakeWorker::Answer::success({{"bytes", send->bytes}});
  return FakeWorker::Answer::success(nlohmann::json::object());
}

class StatusCommand : public test::SessionCommandTest {};

// The record on disk and the worker's answer are made to differ, so each expected value shows
// which source it came from. The text is compared as a whole, which fixes the order of the lines
// and also shows that the mistyped record_persistence_error leaves no line behind.
TEST_F(StatusCommand, ShowsTheWorkersOwnRecordAndWhatOnlyItKnows) {
  SessionRecord disk = add(Phase::running, self());
  disk.engine = "claude";
  disk.profile = "work";
  // The quote in the second argument exercises the shell quoting of the command line: it's has to
  // come out as 'it'\''s', while the plain path stays unquoted.
  disk.command = {"/usr/bin/claude", "it's"};
  disk.workload_pid = 4242;
  // Only CODEX_HOME may reach the JSON output. API_KEY stands for a value that belongs to the
  // session but must not be shown.
  disk.env = {{"CODEX_HOME", "/c"}, {"API_KEY", "secret"}};
  save(disk);
  SessionRecord live = disk;
  // Set after the save, so 777 exists only in the worker's answer. Finding it in the output shows
  // that the answer, not the file, was used.
  live.last_activity_ms = 777;
  nlohmann::json answer = *to_json_value(public_session_record(live));
  answer["foreground_command"] = "vim";
  answer["cgroup"] = {{"memory_current", 1},
                      {"memory_peak", 2},
                      {"memory_swap_current", nullptr},
                      {"oom_kill_count", 0},
                      {"oom_kill_count_since_start", 0},
                      {"populated", true}};
  answer["history_persistence_error"] = "disk full";
  answer["record_persistence_error"] = 7;  // not a string: not taken
  // The lambda refers to answer, and the worker calls it from its own thread. So answer is
  // complete before the worker starts, and is declared before it so that it is destroyed after it.
  FakeWorker worker(disk.socket_path, [&](const FakeWorker::Exchange&) { return FakeWorker::Answer::success(answer); });
  const std::string id = disk.id.to_string();

  auto text = vo({"status", id});
  EXPECT_EQ(text.exit_code(), 0) << text.err;
  EXPECT_EQ(text.out, text_of({
                          "id: " + id,
                          "selector: " + workspace() + ":default",
                          "state: running",
                          "engine: claude/work (foreground: vim)",
                          "worker_pid: " + std::to_string(self()),
                          "worker_alive: true",
                          "worker_reachable: true",
                          "workload_pid: 4242",
                          "command: /usr/bin/claude 'it'\\''s'",
                          "cgroup: {\"memory_current\":1,\"memory_peak\":2,\"memory_swap_current\":null,"
                          "\"oom_kill_count\":0,\"oom_kill_count_since_start\":0,\"populated\":true}",
                          "history_persistence_error: disk full",
                      }));

  auto json = vo({"status", "--json", id});
  ASSERT_EQ(json.exit_code(), 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["last_activity_ms"], 777);  // the worker's copy, fresher than the file
  EXPECT_EQ(doc["worker_reachable"], true);
  EXPECT_EQ(doc["worker_alive"], true);
  EXPECT_FALSE(doc.contains("rpc_error"));
  EXPECT_FALSE(doc.contains("record_persistence_error"));
  EXPECT_EQ(doc["foreground_command"], "vim");
  // The whole member is compared, not just the one key, so an extra variable such as API_KEY would
  // fail here.
  EXPECT_EQ(doc["env"], (nlohmann::json{{"CODEX_HOME", "/c"}}));
  EXPECT_EQ(doc["cgroup"], answer["cgroup"]);
  // Sorted keys: the worker and workspace members come last.
  const size_t alive = json.out.find("\"worker_alive\""), pid = json.out.find("\"worker_pid\""),
               reachable = json.out.find("\"worker_reachable\""), workload = json.out.find("\"workload_pid\""),
               ws = json.out.find("\"workspace\"");
  EXPECT_TRUE(alive < pid && pid < reachable && reachable < workload && workload < ws) << json.out;
  EXPECT_EQ(json.out.back(), '\n');
}

// A tag and a foreground program's name are others' text: the human status
// shows their control characters, JSON keeps them.
TEST_F(StatusCommand, HumanTextShowsControlCharactersJsonKeepsThem) {
  const SessionRecord disk = add(Phase::running, self(), "t\x1b[8m");
  nlohmann::json answer = *to_json_value(public_session_record(disk));
  // A hex escape in a C++ literal ends at the first character that is not a hex digit, so \x07im
  // is the bell character followed by "im", and \x1b] is an escape followed by a bracket.
  answer["foreground_command"] = "v\x1b]0;x\x07im";
  FakeWorker worker(disk.socket_path, [&](const FakeWorker::Exchange&) { return FakeWorker::Answer::success(answer); });

  auto text = vo({"status", disk.id.to_string()});
  EXPECT_EQ(text.exit_code(), 0) << text.err;
  // A control character is shown by the symbol at U+2400 plus its code: escape, 0x1b, becomes
  // U+241B, and bell, 0x07, becomes U+2407. The printable rest of the sequence, such as [8m, stays
  // as it is and can no longer act on the terminal.
  EXPECT_NE(text.out.find("selector: " + workspace() + ":t\u241b[8m\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("engine: shell (foreground: v\u241b]0;x\u2407im)\n"), std::string::npos) << text.out;
  // Searches the whole output, so a raw escape in a line other than the two checked above is
  // caught too.
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;

  auto json = vo({"--json", "status", disk.id.to_string()});
  ASSERT_EQ(json.exit_code(), 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["foreground_command"], "v\x1b]0;x\x07im");
  EXPECT_EQ(nlohmann::json::parse(json.out)["tag"], "t\x1b[8m");
}

// The command shows what it can of an answer: a member of another type is
// not taken, the cgroup is shown as the worker sent it, and an answer that
// is not a record leaves the file's record in place, silently, its other
// members still taken. None of it fails the exchange.
TEST_F(StatusCommand, ShowsWhatItCanOfAnAnswerItCannotFullyRead) {
  SessionRecord disk = add(Phase::running, self());
  SessionRecord live = disk;
  // The file's record has no last_activity_ms, so the presence of this member in the output tells
  // which of the two records was shown.
  live.last_activity_ms = 777;
  const nlohmann::json record = *to_json_value(public_session_record(live));
  struct Case {
    const char* what;
    nlohmann::json changes;  // a null member: the key left out
    // Whether the worker's record is expected to replace the file's. It is false only where the
    // answer lacks a phase and so cannot be read as a record.
    bool workers_record;
    nlohmann::json shown;  // of the --json document: a null member absent
    std::string line;      // of the text
  };
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string. So {{"cgroup", "none"}} is an object with one member, not an array of arrays.
  const std::vector<Case> cases{
      {"mistyped members",
       {{"foreground_command", 3}, {"history_persistence_error", false}, {"record_persistence_error", "ro"}},
       true,
       {{"foreground_command", nullptr}, {"history_persistence_error", nullptr}, {"record_persistence_error", "ro"}},
       "\nrecord_persistence_error: ro\n"},
      {"a cgroup of another shape",
       {{"cgroup", {{"memory_current", 1}}}},
       true,
       {{"cgroup", {{"memory_current", 1}}}},
       "\ncgroup: {\"memory_current\":1}\n"},
      {"a cgroup that is no object", {{"cgroup", "none"}}, true, {{"cgroup", "none"}}, "\ncgroup: \"none\"\n"},
      {"no record",
       {{"phase", nullptr}, {"history_persistence_error", "disk full"}},
       false,
       {{"history_persistence_error", "disk full"}},
       "\nhistory_persistence_error: disk full\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json answer = record;
    for (const auto& [key, value] : c.changes.items()) {
      if (value.is_null()) {
        answer.erase(key);
      } else {
        answer[key] = value;
      }
    }
    // The worker lives for one pass of the loop, so the next case can serve the same socket path
    // with its own answer.
    FakeWorker worker(disk.socket_path,
                      [&](const FakeWorker::Exchange&) { return FakeWorker::Answer::success(answer); });
    auto json = vo({"status", "--json", disk.id.to_string()});
    ASSERT_EQ(json.exit_code(), 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["worker_reachable"], true);
    EXPECT_FALSE(doc.contains("rpc_error"));
    EXPECT_EQ(doc.contains("last_activity_ms"), c.workers_record);
    // In the "no record" case the answer has lost its phase, so "running" can only come from the
    // file.
    EXPECT_EQ(doc["phase"], "running");
    for (const auto& [key, value] : c.shown.items()) {
      if (value.is_null()) {
        EXPECT_FALSE(doc.contains(key)) << key;
      } else {
        EXPECT_EQ(doc[key], value) << key;
      }
    }
    auto text = vo({"status", disk.id.to_string()});
    ASSERT_EQ(text.exit_code(), 0) << text.err;
    // The expected lines begin and end with a newline, so they match a whole line of the output
    // and not the tail of a longer one.
    EXPECT_NE(text.out.find(c.line), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nworker_reachable: true\n"), std::string::npos) << text.out;
  }
}

// Status is a report, so a failed connect is one of its lines and the exit code stays 0. Only a
// session that cannot be found makes the command fail, as the end of this test checks.
TEST_F(StatusCommand, AnUnreachableWorkerIsReportedNotFailed) {
  struct Case {
    Phase phase;
    std::optional<ExitInfo> exit;
    std::optional<std::string> error;
    // What the text shows, which is not always the phase: a session recorded as running whose
    // worker process is gone is "broken" here, while the JSON document keeps "running" as its
    // phase.
    std::string state;
    std::vector<std::string> tail;  // the lines after the command line
  };
  const std::vector<Case> cases{
      {Phase::running, std::nullopt, std::nullopt, "broken", {}},
      {Phase::exited,
       ExitInfo{0, std::nullopt, false, 5},
       std::nullopt,
       "exited",
       {"exit: code=Some(0) signal=None oom_killed=false"}},
      {Phase::failed,
       ExitInfo{std::nullopt, 9, true, 5},
       "boom",
       "failed",
       {"exit: code=None signal=Some(9) oom_killed=true", "error: boom"}},
  };
  for (const Case& c : cases) {
    // All passes use the tag "default", as the selector line shows, so the commands name the
    // session by its id.
    SessionRecord r = add(c.phase, test::gone_pid());
    r.exit = c.exit;
    r.error = c.error;
    save(r);
    const std::string id = r.id.to_string();
    SCOPED_TRACE(c.state);

    auto text = vo({"status", id});
    EXPECT_EQ(text.exit_code(), 0) << text.err;
    // Only the start of this line is fixed; what follows the socket path is the reason for the
    // failed connect, which the test leaves open.
    const std::string rpc_line = "rpc_error: connect " + r.socket_path + ": ";
    std::vector<std::string> head{"id: " + id,
                                  "selector: " + workspace() + ":default",
                                  "state: " + c.state,
                                  "engine: shell",
                                  "worker_pid: " + std::to_string(*r.worker_pid),
                                  "worker_alive: false",
                                  "worker_reachable: false"};
    const std::string start = text_of(head) + rpc_line;
    ASSERT_EQ(text.out.substr(0, start.size()), start) << text.out;
    // Skips the open end of the rpc_error line, so the remaining lines can be compared exactly. If
    // no newline followed, npos + 1 would wrap to 0 and the comparison below would fail on the
    // whole text.
    const size_t after = text.out.find('\n', start.size()) + 1;
    std::vector<std::string> rest{"workload_pid: -", "command: sh"};
    rest.insert(rest.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(text.out.substr(after), text_of(rest));

    auto json = vo({"--json", "status", id});
    EXPECT_EQ(json.exit_code(), 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["worker_reachable"], false);
    EXPECT_EQ(doc["worker_alive"], false);
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    EXPECT_EQ(doc["rpc_error"].get<std::string>().rfind("connect " + r.socket_path + ": ", 0), 0u) << doc;
    EXPECT_EQ(doc["phase"], phase_name(c.phase));
  }
  // A selector that matches nothing is a failure, unlike an unreachable worker: exit code 1, the
  // message on standard error and nothing on standard output.
  auto missing = vo({"status", "--tag", "nothing"});
  EXPECT_EQ(missing.exit_code(), 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "vo: no matching session\n");
}

// The session's own program is recognised by the last part of its path: "claude" in the foreground
// of /usr/bin/claude is not shown, while "vim" is. A shell such as zsh or sh is left out whatever
// the session runs, even when its command is empty.
TEST(ForegroundOverride, NamesOnlyAProgramThatIsNeitherAShellNorTheSessionsOwn) {
  struct Case {
    std::vector<std::string> command;
    nlohmann::json status;
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases{
      {{"/usr/bin/claude"}, {{"foreground_command", "vim"}}, "vim"},
      {{"/usr/bin/claude"}, {{"foreground_command", "claude"}}, std::nullopt},
      {{"claude", "--x"}, {{"foreground_command", "zsh"}}, std::nullopt},
      {{}, {{"foreground_command", "sh"}}, std::nullopt},
      {{}, {{"foreground_command", "htop"}}, "htop"},
      {{"sh"}, {{"foreground_command", 3}}, std::nullopt},
      {{"sh"}, nlohmann::json::object(), std::nullopt},
      {{"sh"}, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // The result of read_result is dereferenced at once, so it has to hold a value for each status
    // in the table, including null and the one whose foreground_command is a number. Those simply
    // yield no name.
    EXPECT_EQ(foreground_override(c.command, read_result<op::Status>(c.status)->foreground_command), c.shown)
        << c.status;
  }
}

class SendCommand : public test::SessionCommandTest {};

TEST_F(SendCommand, DeliversExactlyTheBytesAsked) {
  SessionRecord r = add(Phase::running, self(), "pane");
  FakeWorker worker(r.socket_path, plain_answer);
  const std::string id = r.id.to_string();
  struct Case {
    std::vector<std::string> args;
    // What the command gets on standard input. The cases without --stdin leave it empty.
    std::string input;
    std::string sent;
  };
  // Whitespace between hex digits is skipped: "1b 5b\t41\n" is the three bytes of "\x1b[A". With
  // --stdin a text argument is ignored, and adding --hex decodes the input itself, so "48 65\n6c"
  // becomes "Hel". The raw input case gives its length, 5, because it starts with a zero byte at
  // which a plain C string would end.
  const std::vector<Case> cases{
      {{id, "hello"}, "", "hello"},
      {{id, "hello", "--enter"}, "", "hello\n"},
      {{id, "--enter"}, "", "\n"},
      // A lone word with --workspace/--tag is the text.
      {{"--workspace", workspace(), "--tag", "pane", "word"}, "", "word"},
      {{id, "--hex", "1b 5b\t41\n"}, "", "\x1b[A"},
      {{id, "--hex", "", "--enter"}, "", "\n"},
      {{id, "--stdin"}, std::string("\0\xff\r\n\x03", 5), std::string("\0\xff\r\n\x03", 5)},
      {{id, "--stdin", "ignored"}, "from stdin", "from stdin"},
      {{id, "--stdin", "--hex"}, "48 65\n6c", "Hel"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // One worker serves all the cases and its list of exchanges keeps growing, so each case checks
    // that it added exactly one.
    const size_t before = worker.exchanges().size();
    auto run = vo(args, c.input);
    EXPECT_EQ(run.exit_code(), 0) << c.sent << ": " << run.err;
    EXPECT_EQ(run.out, "");
    const auto seen = worker.exchanges();
    ASSERT_EQ(seen.size(), before + 1) << c.sent;
    EXPECT_EQ(seen.back().data, c.sent);
    // The announced count has to match the bytes sent, after hex decoding and with the newline of
    // --enter included.
    EXPECT_EQ(std::get<op::Send>(seen.back().request.op).bytes, c.sent.size());
    EXPECT_EQ(seen.back().request.session_id, r.id);
  }
  auto json = vo({"--json", "send", id, "hello"});
  EXPECT_EQ(json.out, "{\"bytes\":5,\"id\":\"" + id + "\"}\n");
}

TEST_F(SendCommand, RefusalsSendNothing) {
  SessionRecord live = add(Phase::running, self());
  SessionRecord exited = add(Phase::exited, test::gone_pid(), "done");
  SessionRecord broken = add(Phase::running, test::gone_pid(), "broken");
  // The live session has a worker that would answer, so a request sent by mistake would succeed
  // and be recorded. The empty list at the end then shows that the refusals came before the
  // exchange.
  FakeWorker worker(live.socket_path, plain_answer);
  const std::string id = live.id.to_string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The two bytes \xc3\xa9 are one letter in UTF-8, and with the "0" they make three bytes. The
  // expected message is the one about ASCII, not the one about an even number of digits. The
  // literal is split because \xa90 would be read as a single hex escape.
  const std::vector<Case> cases{
      {{id, "--hex", "abc"}, "hex input must contain an even number of digits"},
      {{id, "--hex", "4G"}, "invalid digit found in string"},
      {{id, "--hex",
        "\xc3\xa9"
        "0"},
       "hex input must contain only ASCII hexadecimal digits"},
      {{id}, "no bytes to send"},
      {{"--tag", "nothing", "x"}, "no matching session"},
      {{exited.id.to_string(), "--stdin"},
       "session " + exited.id.to_string() + " has already exited (see `vo status " + exited.id.to_string() +
           "` for details); run `vo kill " + exited.id.to_string() + "` to remove it"},
      {{broken.id.to_string(), "--stdin"},
       "session " + broken.id.to_string() +
           "'s worker is not running (state: broken); run `vo status` for details, `vo kill` to reclaim it"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Standard input never ends: a refusal must come before it is read.
    auto run = test::run_vo_with(args, {.stdin_never_ends = true});
    EXPECT_EQ(run.exit_code(), 1) << c.message;
    EXPECT_EQ(run.err, "vo: " + c.message + "\n");
  }
  EXPECT_TRUE(worker.exchanges().empty());
}

// One request carries at most 16777216 bytes, which is 2 to the power 24. Input of exactly that
// size must still go in one request, and a single byte more must make a second request of one
// byte.
TEST_F(SendCommand, InputBeyondOneFrameGoesInPiecesInOrder) {
  SessionRecord r = add(Phase::running, self());
  FakeWorker worker(r.socket_path, plain_answer);
  const std::string id = r.id.to_string();
  std::string input(16777217, '\0');
  // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern as it goes, so a
  // piece taken from the wrong offset does not look like the right one. Byte 1 is 7, and byte 251
  // is 1757 + 1, which is 222 modulo 256.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 251);

  auto whole = vo({"send", id, "--stdin"}, std::string_view(input).substr(0, 16777216));
  EXPECT_EQ(whole.exit_code(), 0) << whole.err;
  ASSERT_EQ(worker.exchanges().size(), 1u);

  auto split = vo({"--json", "send", id, "--stdin"}, input);
  EXPECT_EQ(split.exit_code(), 0) << split.err;
  // The command reports the total over both pieces, not the count of the last request.
  EXPECT_EQ(split.out, "{\"bytes\":16777217,\"id\":\"" + id + "\"}\n");
  // Index 0 is the send of exactly one frame above; the two pieces of the split send are at 1 and
  // 2.
  const auto seen = worker.exchanges();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::get<op::Send>(seen[1].request.op).bytes, 16777216u);
  EXPECT_EQ(std::get<op::Send>(seen[2].request.op).bytes, 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 16 MiB each.
  EXPECT_TRUE(seen[1].data == input.substr(0, 16777216));
  EXPECT_EQ(seen[2].data, input.substr(16777216));
}

// A worker may take longer than a plain request's 3 s to answer a send: it
// waits for the workload to read the input. Its answer, late, is the one
// reported.
TEST_F(SendCommand, WaitsForTheWorkersAnswerPastThePlainReadTimeOut) {
  SessionRecord r = add(Phase::running, self());
  FakeWorker worker(r.socket_path, [](const FakeWorker::Exchange& e) {
    // Half a second past the 3 s limit of a plain request, so a client that used that limit for a
    // send would give up before the answer comes.
    return plain_answer(e).after(std::chrono::milliseconds(3500));
  });
  const std::string id = r.id.to_string();
  auto sent = vo({"--json", "send", id, "--stdin"}, std::string(100000, 'x'));
  EXPECT_EQ(sent.exit_code(), 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"bytes\":100000,\"id\":\"" + id + "\"}\n");
  // A single exchange shows that the client waited and did not send the input again, which would
  // have typed it twice into the session.
  ASSERT_EQ(worker.exchanges().size(), 1u);
}

// A worker that does not answer within the read time-out: the message says
// so, and the system error of the read is still its cause.
TEST_F(StatusCommand, AWorkerThatDoesNotAnswerIsNamedAsSuch) {
  // Error 11 is EAGAIN on Linux, with the system's own text. It follows the explanation so that
  // both the limit and the underlying failure can be read.
  const std::string no_answer = "no answer from the worker within 3 s: Resource temporarily unavailable (os error 11)";
  struct Case {
    std::vector<std::string> command;  // the session id goes last
    // Status puts the failed exchange in its report and exits with 0. Capture has nothing it may
    // print, so it adds its own reason in front and exits with 1.
    bool on_stdout;                    // status reports; the others fail
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"status"}, true, "rpc_error: " + no_answer + "\n"},
      {{"capture"},
       false,
       "vo: capture RPC failed while the worker process is still alive; refusing to return potentially stale "
       "persisted history: " +
           no_answer + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    SessionRecord r = add(Phase::running, self(), c.command[0]);
    FakeWorker mute(r.socket_path,
                    [](const FakeWorker::Exchange& e) { return plain_answer(e).after(std::chrono::minutes(1)); });
    std::vector<std::string> args = c.command;
    args.push_back(r.id.to_string());
    auto run = vo(args);
    if (c.on_stdout) {
      EXPECT_EQ(run.exit_code(), 0) << run.err;
      EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.exit_code(), 1);
      EXPECT_EQ(run.err, c.expected);
    }
  }
}

class CaptureCommand : public test::SessionCommandTest {};

TEST_F(CaptureCommand, PrintsWhatALiveWorkerSends) {
  SessionRecord r = add(Phase::running, self());
  // The last byte, 0xff, cannot occur in UTF-8. It shows that capture passes bytes through
  // unchanged, and it makes the JSON form leave out the text member.
  const std::string stream = "\x1b[31mred\x1b[0m\xff";
  FakeWorker worker(r.socket_path, [&](const FakeWorker::Exchange& e) {
    FakeWorker::Answer a;
    if (auto* c = std::get_if<op::Capture>(&e.request.op)) {
      // Sends the last max_bytes bytes of the stream, or all of it when the request gives no
      // limit, since 1 << 20 is far more than its 13 bytes. The min keeps the subtraction from
      // going below zero.
      a.data = stream.substr(stream.size() - std::min<uint64_t>(c->max_bytes.value_or(1 << 20), stream.size()));
    } else if (auto* s = std::get_if<op::CaptureScreen>(&e.request.op)) {
      a.data = s->plain ? "plain screen" : "\x1b[Hpainted screen";
    }
    a.result = {{"bytes", a.data ? a.data->size() : 0}};
    return a;
  });
  const std::string id = r.id.to_string();

  auto raw = vo({"capture", id});
  EXPECT_EQ(raw.exit_code(), 0) << raw.err;
  EXPECT_EQ(raw.out, stream);
  // Without --bytes the client sends no limit at all and leaves the choice to the worker. The next
  // case shows that a limit of 0 is sent as 0 and is not taken for a missing one.
  EXPECT_EQ(std::get<op::Capture>(worker.exchanges().back().request.op).max_bytes, std::nullopt);

  auto none = vo({"capture", id, "--bytes", "0"});
  EXPECT_EQ(none.exit_code(), 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(std::get<op::Capture>(worker.exchanges().back().request.op).max_bytes, 0u);

  EXPECT_EQ(vo({"capture", id, "--screen"}).out, "\x1b[Hpainted screen");
  EXPECT_EQ(vo({"capture", id, "--screen", "--plain"}).out, "plain screen");
  EXPECT_EQ(std::get<op::CaptureScreen>(worker.exchanges().back().request.op).plain, true);

  // Not UTF-8: no "utf8" member.
  auto json = vo({"--json", "capture", id, "--bytes", "4"});
  // The last 4 bytes of the stream are [0m and 0xff. In base64 the first three give WzBt, and the
  // single byte left over gives /w==.
  EXPECT_EQ(json.out, "{\"bytes\":4,\"data\":\"WzBt/w==\",\"encoding\":\"base64\",\"id\":\"" + id + "\"}\n");

  const std::string file = sandbox_.path("captured");
  // With -o the file gets the raw bytes even under --json, and standard output stays empty.
  auto to_file = vo({"--json", "capture", id, "-o", file});
  EXPECT_EQ(to_file.exit_code(), 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read_text_file(file).value_or(""), stream);

  auto unwritable = vo({"capture", id, "-o", sandbox_.path("no/such/dir")});
  EXPECT_EQ(unwritable.exit_code(), 1);
  EXPECT_EQ(unwritable.err, "vo: write " + sandbox_.path("no/such/dir") + ": No such file or directory (os error 2)\n");
}

TEST_F(CaptureCommand, JsonCarriesTheBytesInBase64AndAsTextWhenTheyAreUtf8) {
  SessionRecord r = add(Phase::running, self());
  FakeWorker worker(r.socket_path, [](const FakeWorker::Exchange& e) {
    // The limit is dereferenced without a check because each request in this test is made with
    // --bytes.
    const std::string data = std::string("foobar").substr(0, *std::get<op::Capture>(e.request.op).max_bytes);
    return FakeWorker::Answer::success({{"bytes", data.size()}}, data);
  });
  const std::string id = r.id.to_string();
  // Entry n is the base64 form of the first n letters of "foobar". Lengths 0 to 6 go through each
  // padding twice: 1 and 4 bytes end in two equals signs, 2 and 5 in one, 3 and 6 in none.
  const std::vector<std::string> encoded{"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (size_t n = 0; n < encoded.size(); ++n) {
    auto json = vo({"--json", "capture", id, "--bytes", std::to_string(n)});
    EXPECT_EQ(json.out, "{\"bytes\":" + std::to_string(n) + ",\"data\":\"" + encoded[n] +
                            "\",\"encoding\":\"base64\",\"id\":\"" + id + "\",\"utf8\":\"" +
                            std::string("foobar").substr(0, n) + "\"}\n");
  }
}

// The steps build on each other: first no files at all, then a history log, then a saved screen,
// then a damaged marker. Moving one changes what the later captures find.
TEST_F(CaptureCommand, AFinishedSessionIsCapturedFromWhatItsWorkerLeft) {
  SessionRecord r = add(Phase::exited, test::gone_pid());
  const std::string id = r.id.to_string();
  // A session that left no history is captured as empty output with exit code 0, not as an error.
  auto empty = vo({"capture", id});
  EXPECT_EQ(empty.exit_code(), 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  test::write_file(r.history_path, "0123456789");
  EXPECT_EQ(vo({"capture", id}).out, "0123456789");
  // The limit counts from the end, so 4 of the 10 bytes are "6789". The limit in the next line is
  // larger than the file and returns all of it.
  EXPECT_EQ(vo({"capture", id, "--bytes", "4"}).out, "6789");
  EXPECT_EQ(vo({"capture", id, "--bytes", "20000000"}).out, "0123456789");

  const std::string exited_refusal = "vo: session " + id + " has already exited (see `vo status " + id +
                                     "` for details); run `vo kill " + id + "` to remove it\n";
  auto formatted = vo({"capture", id, "--screen"});
  EXPECT_EQ(formatted.exit_code(), 1);
  EXPECT_EQ(formatted.err, exited_refusal);
  // The plain screen is refused only as long as its file is missing. Once the file is written
  // below, the same command prints it unchanged.
  auto no_screen = vo({"capture", id, "--screen", "--plain"});
  EXPECT_EQ(no_screen.exit_code(), 1);
  EXPECT_EQ(no_screen.err, exited_refusal);
  test::write_file(paths_.screen_txt(r.id), "last screen\n");
  auto screen = vo({"capture", id, "--screen", "--plain"});
  EXPECT_EQ(screen.exit_code(), 0) << screen.err;
  EXPECT_EQ(screen.out, "last screen\n");

  // A damaged store is an error, never a quiet fall back to the legacy log.
  test::write_file(history_marker_path(r.history_path), "{");
  auto damaged = vo({"capture", id});
  EXPECT_EQ(damaged.exit_code(), 1);
  // The log written above still holds 0123456789, so a fall back to it would show up here as
  // output.
  EXPECT_EQ(damaged.out, "");
  EXPECT_EQ(damaged.err, exited_refusal);
}

// What decides is whether the worker process is alive, not whether its socket answers. The same
// kind of file is printed for a finished session above, but here the worker may have newer output
// than the file.
TEST_F(CaptureCommand, APersistedTailIsNeverReturnedWhileTheWorkerLives) {
  SessionRecord r = add(Phase::running, self());  // alive, but no socket
  test::write_file(r.history_path, "stale");
  auto run = vo({"capture", r.id.to_string()});
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("vo: capture RPC failed while the worker process is still alive; refusing to return "
                          "potentially stale persisted history: connect " +
                              r.socket_path + ": ",
                          0),
            0u)
      << run.err;
}

class RenameCommand : public test::SessionCommandTest {};

TEST_F(RenameCommand, AsksTheWorkerAndShowsItsAnswer) {
  SessionRecord r = add(Phase::running, self());
  // The fake worker's own copy of the record. It is updated by each rename and sent back, while
  // the file on disk keeps the first workspace and tag.
  SessionRecord renamed = r;
  std::optional<std::string> refusal;
  // The worker's thread and the test share these; the vo process orders
  // them, which ThreadSanitizer cannot see.
  std::mutex shared;
  FakeWorker worker(r.socket_path, [&](const FakeWorker::Exchange& e) {
    std::lock_guard lock(shared);
    if (refusal) return FakeWorker::Answer::refusal(*refusal);
    const auto& op = std::get<op::Rename>(e.request.op);
    renamed.workspace = op.workspace;
    renamed.tag = op.tag;
    return FakeWorker::Answer::success(*to_json_value(renamed));
  });
  const std::string id = r.id.to_string();

  auto tag = vo({"rename", id, "--tag", "review"});
  EXPECT_EQ(tag.exit_code(), 0) << tag.err;
  EXPECT_EQ(tag.out, workspace() + ":review\n");
  EXPECT_EQ(worker.exchanges().back().request.op, Operation(op::Rename{workspace(), "review"}));

  // A workspace that does not exist yet is named through its parent.
  auto moved = vo({"--json", "rename", id, "--workspace", workspace() + "/./next"});
  EXPECT_EQ(moved.exit_code(), 0) << moved.err;
  // The part not named on the command line is filled in from the file's record, so the tag is
  // "default" again and not the one the worker was given a moment ago. The "/./" in the path is
  // resolved before it is sent.
  EXPECT_EQ(worker.exchanges().back().request.op, Operation(op::Rename{workspace() + "/next", "default"}));
  {
    // The lock is given up at the end of this block. The worker takes it to answer, so holding it
    // during the next command would leave that command waiting for an answer.
    std::lock_guard lock(shared);
    EXPECT_EQ(nlohmann::json::parse(moved.out), *to_json_value(renamed));
    refusal = "workspace+tag already belongs to session x";
  }
  auto refused = vo({"rename", id, "--tag", "taken"});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.err, "vo: workspace+tag already belongs to session x\n");

  const size_t asked = worker.exchanges().size();
  // One byte more than the 64 allowed. The client refuses it by itself, which the unchanged number
  // of exchanges shows.
  auto bad = vo({"rename", id, "--tag", std::string(65, 'a')});
  EXPECT_EQ(bad.exit_code(), 1);
  EXPECT_EQ(bad.err, "vo: tag must contain 1..64 bytes\n");
  EXPECT_EQ(worker.exchanges().size(), asked);
}

// A session whose worker is gone is named as ended, not met with the error
// of a connect to its socket.
TEST_F(RenameCommand, AndStateReportNameASessionWhoseWorkerIsGone) {
  struct Case {
    const char* name;
    Phase phase;
    // A function because the message contains the session's id, which is known only after add has
    // made the session.
    std::function<std::string(const std::string& id)> said;
  };
  const std::vector<Case> cases = {
      {"exited", Phase::exited,
       [](const std::string& id) {
         return cat("session ", id, " has already exited (see `vo status ", id, "` for details); run `vo kill ", id,
                    "` to remove it");
       }},
      {"broken", Phase::running,
       [](const std::string& id) {
         return cat("session ", id,
                    "'s worker is not running (state: broken); run `vo status` for details, `vo kill` to reclaim it");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionRecord r = add(c.phase, test::gone_pid(), c.name);
    const std::string id = r.id.to_string();
    auto renamed = vo({"rename", id, "--tag", "other"});
    EXPECT_EQ(renamed.exit_code(), 1);
    EXPECT_EQ(renamed.err, "vo: " + c.said(id) + "\n");
    // state-report takes its session from this variable and not from an argument. It is cleared
    // right after the command so that the rename of the next pass runs without it.
    sandbox_.set_env("VORSA_SESSION_ID", id);
    auto reported = vo({"state-report", "idle"});
    sandbox_.set_env("VORSA_SESSION_ID", std::nullopt);
    EXPECT_EQ(reported.exit_code(), 1);
    EXPECT_EQ(reported.err, "vo: " + c.said(id) + "\n");
  }
}

// A session that ended, or was removed, while its worker was being asked
// is named as such, not by the exchange that broke off.
TEST_F(RenameCommand, NamesASessionThatEndedOrWasRemovedWhileItWasAsked) {
  struct Case {
    const char* name;
    // Runs on the worker's side while the client waits for its answer, and changes the stored
    // session under it.
    std::function<void(SessionRecord&)> meanwhile;
    std::string said;  // after "session {id} "
  };
  const std::vector<Case> cases = {
      {"removed", [&](SessionRecord& r) { EXPECT_TRUE(remove_session_state(paths_, r.id)); }, "was removed meanwhile"},
      {"ended",
       [&](SessionRecord& r) {
         r.phase = Phase::exited;
         save(r);
       },
       "ended meanwhile (exited)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecord r = add(Phase::running, self(), c.name);
    FakeWorker worker(r.socket_path, [&](const FakeWorker::Exchange&) {
      // The change has to be complete before the connection ends without an answer. The client
      // looks at the session's state only after the exchange has failed, and would otherwise still
      // find it running.
      c.meanwhile(r);
      return FakeWorker::Answer::silence();
    });
    const std::string id = r.id.to_string();
    auto renamed = vo({"rename", id, "--tag", "other"});
    EXPECT_EQ(renamed.exit_code(), 1);
    EXPECT_EQ(renamed.err, "vo: session " + id + " " + c.said + "\n");
  }
}

class CallingSessionCommands : public test::SessionCommandTest {};

// Each command has its own wording here: whoami prints its line without the usual "vo: " prefix,
// and with --json prints nothing at all, so a script has only the exit code to go by. state-report
// names itself and the variable it needs.
TEST_F(CallingSessionCommands, OutsideASessionEachPrintsItsOwnLine) {
  auto who = vo({"whoami"});
  EXPECT_EQ(who.exit_code(), 1);
  EXPECT_EQ(who.out, "");
  EXPECT_EQ(who.err, "not inside an vorsa session\n");
  auto who_json = vo({"--json", "whoami"});
  EXPECT_EQ(who_json.exit_code(), 1);
  EXPECT_EQ(who_json.out + who_json.err, "");
  auto report = vo({"state-report", "idle"});
  EXPECT_EQ(report.exit_code(), 1);
  EXPECT_EQ(report.err, "vo state-report: not inside an vorsa session (VORSA_SESSION_ID not set)\n");

  // A fresh random id has no record on disk. This is a real error and not the "not inside" case,
  // so it carries the prefix and the path that could not be read.
  const Uuid unknown = Uuid::new_v4();
  sandbox_.set_env("VORSA_SESSION_ID", unknown.to_string());
  auto lost = vo({"whoami"});
  EXPECT_EQ(lost.exit_code(), 1);
  EXPECT_EQ(lost.err, "vo: session " + unknown.to_string() + " (from VORSA_SESSION_ID) has no persisted record: read " +
                          paths_.record(unknown) + ": No such file or directory (os error 2)\n");
}

TEST_F(CallingSessionCommands, WhoamiReadsTheRecordOfTheSessionItRunsIn) {
  // The worker died: whoami still shows the recorded phase.
  SessionRecord r = add(Phase::running, test::gone_pid());
  r.engine = "codex";
  r.profile = "p";
  r.env = {{"CODEX_HOME", "/c"}, {"TOKEN", "secret"}};
  save(r);
  const std::string id = r.id.to_string();
  // The space before the id and the newline after it have to be ignored when the variable is read.
  sandbox_.set_env("VORSA_SESSION_ID", " " + id + "\n");

  auto text = vo({"whoami"});
  EXPECT_EQ(text.exit_code(), 0) << text.err;
  EXPECT_EQ(text.out, text_of({"id: " + id, "selector: " + workspace() + ":default", "engine: codex", "profile: p",
                               "state: running"}));

  auto json = vo({"--json", "whoami"});
  EXPECT_EQ(json.exit_code(), 0) << json.err;
  EXPECT_EQ(json.out, json::to_pretty(*to_ordered_json(public_session_record(r))));
  // This document keeps the record's own order of members, with schema_version before id, unlike
  // the sorted keys of the status command.
  EXPECT_EQ(json.out.rfind("{\n  \"schema_version\": 1,\n  \"id\": \"" + id + "\",", 0), 0u) << json.out;

  // Found in the parent's environment when this process has none.
  sandbox_.set_env("VORSA_SESSION_ID", std::nullopt);
  // The inner shell is started with the variable and then unsets it, so vo does not inherit it,
  // but the environment its parent was started with still has it. The "exit $?" after the command
  // keeps the shell from replacing itself with vo, which would leave no such parent.
  auto inherited =
      test::run({"/bin/sh", "-c",
                 "VORSA_SESSION_ID=" + id + " /bin/sh -c 'unset VORSA_SESSION_ID; \"$0\" whoami; exit $?' " VO_BIN});
  EXPECT_EQ(inherited.exit_code(), 0) << inherited.err;
  EXPECT_EQ(inherited.out, text.out);
}

TEST_F(CallingSessionCommands, StateReportTellsTheWorker) {
  SessionRecord r = add(Phase::running, self());
  std::optional<std::string> refusal;
  std::mutex shared;  // see RenameCommand
  FakeWorker worker(r.socket_path, [&](const FakeWorker::Exchange&) {
    std::lock_guard lock(shared);
    if (refusal) return FakeWorker::Answer::refusal(*refusal);
    return FakeWorker::Answer::success(*to_json_value(r));
  });
  sandbox_.set_env("VORSA_SESSION_ID", r.id.to_string());
  auto run = vo({"state-report", "working"});
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  // A successful report prints nothing on either stream, so it can be called from hooks without
  // disturbing the session's screen.
  EXPECT_EQ(run.out + run.err, "");
  ASSERT_EQ(worker.exchanges().size(), 1u);
  EXPECT_EQ(worker.exchanges()[0].request.op, Operation(op::ReportState{"working"}));

  {
    std::lock_guard lock(shared);
    refusal = "cannot persist";
  }
  auto refused = vo({"state-report", "idle"});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.err, "vo: cannot persist\n");
  // A word that is not a known state gives exit code 2, which sets it apart from the 1 of a
  // request the worker refused.
  EXPECT_EQ(vo({"state-report", "busy"}).exit_code(), 2);
}

// A reader that went away ends the client quietly, as the end of a
// pipeline such as `vo capture | head -1`, whether the output was small
// enough to sit in its buffer or went out in one large write; any other
// failed write is still the command's failure.
TEST_F(StatusCommand, AReaderThatWentAwayEndsTheClientQuietly) {
  SessionRecord r = add(Phase::exited, test::gone_pid());
  // 1 MiB, so that capture's output cannot wait in a buffer until the end, while status and list
  // print only a little.
  test::write_file(r.history_path, std::string(1 << 20, 'x'));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", r.id.to_string()}, std::vector<std::string>{"capture", r.id.to_string()},
        std::vector<std::string>{"list"}}) {
    auto run = test::run_vo_with(args, {.out = test::Streams::Out::reader_gone});
    ASSERT_NE(run.status, -1);
    // A process that writes to a closed pipe is killed by SIGPIPE by default. The client has to
    // exit normally instead, and the signal's number is printed if it does not.
    EXPECT_TRUE(WIFEXITED(run.status)) << args[0] << " ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(run.exit_code(), 0) << args[0];
    EXPECT_EQ(run.err, "") << args[0];

    // Standard output whose writes fail for lack of space. Even the short output of status and
    // list has to be flushed and its result checked before the exit code is chosen, or this error
    // would be lost.
    auto full = test::run_vo_with(args, {.out = test::Streams::Out::full_device});
    EXPECT_EQ(full.exit_code(), 1) << args[0];
    EXPECT_EQ(full.err, "vo: write standard output: No space left on device (os error 28)\n") << args[0];
  }
}

}  // namespace
}  // namespace vorsa
