// `vo transcript` of agent sessions started with `vo start`, as a user
// starts a team of agents on one repository or starts one again: stand-in
// agent programs on PATH write their logs where the real ones do, all into
// one place, and each session must be shown its own conversation, or none
// with the reason, never another's.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>

#include "agent_events/log_places.hpp"
#include "e2e/stand_in_agents.hpp"
#include "e2e/streaming_vo.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/history/history_recovery.hpp"
#include "lib/process/process_tree.hpp"
#include "lib/session/log_engines.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/session_trace.hpp"
#include "lib/sys/file_status.hpp"
#include "support/sandbox.hpp"
#include "support/sandbox_processes.hpp"

namespace vorsa::test {
namespace {

class Team : public StandInAgents, public ::testing::WithParamInterface<std::tuple<std::string, size_t>> {};

// Started at once, the agents' logs are all born while every session runs:
// only what each agent showed tells them apart.
TEST_P(Team, EachAgentIsShownItsOwnConversationWhateverTheOrderOfAsking) {
  const auto& [engine, count] = GetParam();
  const std::vector<Agent> agents = start_team(engine, count);
  ASSERT_TRUE(wait_written_and_shown(engine, agents));
  ASSERT_EQ(logs(engine).size(), count);
  expect_each_shown_its_own(engine, agents);
}

// Agents that never show their prompts are told apart all the same: what
// was entered into each session (here its command line, then a prompt sent)
// is known, whatever its output holds.
TEST_P(Team, AgentsThatShowNothingAreToldApartByWhatWasEnteredIntoThem) {
  const auto& [engine, count] = GetParam();
  const std::string go = sandbox_.path("go");
  std::vector<Agent> agents = start_team(engine, count, {"--quiet", "--wait", go});
  write_file(go, "");
  ASSERT_TRUE(wait_written_and_shown(engine, agents, false));
  expect_each_shown_its_own(engine, agents, false);
}

// Agents given one first prompt at once write logs that nothing but later
// prompts tells apart. Asked the moment their logs appear, before their
// workers persist what they showed, and again once they have, no session
// is shown a log; each is shown its own once its own prompt shows.
TEST_P(Team, AgentsGivenTheSamePromptAreShownNothingUntilTheirOwnPromptsShow) {
  // Named, not bound: a lambda may not capture a structured binding.
  const std::string engine = std::get<0>(GetParam());
  const size_t count = std::get<1>(GetParam());
  std::vector<Agent> agents =
      start_team(engine, std::vector<Member>(count, Member{{}, "the whole team reads the plan first", ""}));
  ASSERT_TRUE(wait_until([&] { return logs(engine).size() == count; }));
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "after the flush" : "before the flush");
    if (flushed) {
      ASSERT_TRUE(wait_written_and_shown(engine, agents));
    }
    // Its own log is shown only where time alone settles it: born before
    // any other of the sessions began.
    for (const Agent& asker : agents) {
      SCOPED_TRACE(cat("asked by ", asker.tag));
      const std::string own_log = log_with(engine, asker.id.to_string());
      if (read_text_file(binding_path(asker)).value_or("").find(own_log) != std::string::npos) continue;
      auto shown = vo({"transcript", asker.id.to_string()});
      if (shown.exit_code() == 0) {
        EXPECT_EQ(shown.out, cat("transcript: ", own_log, " (engine ", engine, ")\n[user] ", asker.prompts[0], "\n"));
      } else {
        expect_shown_none(engine, asker, {});
      }
    }
  }
  send_own_prompts(engine, agents);
  expect_each_shown_its_own(engine, agents, false);
}

// The team works, the agents that finished are killed and removed (pruned,
// forgotten, or superseded by a new session with their tag), then the
// survivor's transcript is read: it is shown its own, never the newer log
// of a teammate that is gone. The removals leave small private traces,
// which go once no session that ran beside them is left.
TEST_P(Team, ASurvivorIsShownItsOwnConversationAfterItsTeammatesAreRemoved) {
  // Named, not bound: a lambda may not capture a structured binding.
  const std::string engine = std::get<0>(GetParam());
  const size_t count = std::get<1>(GetParam());
  std::vector<Agent> agents = start_team(engine, count);
  ASSERT_TRUE(wait_written_and_shown(engine, agents));
  // The teammates work on: their logs are the newest.
  std::vector<Agent> teammates(agents.begin() + 1, agents.end());
  send_own_prompts(engine, teammates);
  for (const Agent& gone : teammates) ASSERT_EQ(vo({"kill", gone.id.to_string()}).exit_code(), 0);
  std::optional<Uuid> successor;
  if (count > 2) {
    auto forgotten = vo({"forget", teammates[1].id.to_string(), "--force"});
    ASSERT_EQ(forgotten.exit_code(), 0) << forgotten.err;
    successor = start(repo_, engine, teammates[2].tag, {"--wait", sandbox_.path("never"), "a successor's prompt"});
    ASSERT_TRUE(successor);
  }
  auto pruned = vo({"prune"});
  ASSERT_EQ(pruned.exit_code(), 0) << pruned.err;
  const std::string traces = paths_.state_dir + "/session-traces";
  const std::string place = place_traces_dir(paths_, *log_place(engine, repo_, {}));
  for (const Agent& gone : teammates) {
    SCOPED_TRACE(gone.tag);
    ASSERT_FALSE(record(gone.id));
    struct stat st {};
    ASSERT_EQ(::stat(cat(place, "/", gone.id.to_string(), ".json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  for (const std::string& dir_path : {traces, place}) {
    struct stat dir {};
    ASSERT_EQ(::stat(dir_path.c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
  }

  // Asked first, then again with its binding in place.
  const std::vector<Agent> survivor{agents[0]};
  fs::remove(binding_path(agents[0]));
  expect_each_shown_its_own(engine, survivor, false);
  expect_each_shown_its_own(engine, survivor, false);
  const std::vector<std::string> logs_of = logs(engine);
  if (successor) {
    // The logs it looks at: those written since shortly before it began (on
    // a slow machine some or all of them were written before that, and with
    // none it says the agent may not have written anything yet).
    const uint64_t since = transcript_time_threshold(record(*successor).value().created_at_ms);
    const auto looked_at = std::count_if(logs_of.begin(), logs_of.end(), [&](const std::string& log) {
      struct stat st {};
      return ::stat(log.c_str(), &st) == 0 && file_time_ms(st.st_mtim).value_or(0) >= since;
    });
    expect_none_found(engine, *successor, repo_,
                      looked_at == 0 ? kNothingYet : others_logs(static_cast<size_t>(looked_at)));
  }

  ASSERT_EQ(vo({"kill", agents[0].id.to_string()}).exit_code(), 0);
  if (successor) {
    ASSERT_EQ(vo({"kill", successor->to_string()}).exit_code(), 0);
  }
  ASSERT_EQ(vo({"prune"}).exit_code(), 0);
  EXPECT_TRUE(fs::is_empty(traces));
}

INSTANTIATE_TEST_SUITE_P(Transcript, Team,
                         ::testing::Combine(::testing::Values("claude", "codex"), ::testing::Values(2u, 4u)),
                         [](const auto& instance) {
                           return cat(std::get<0>(instance.param), std::get<1>(instance.param));
                         });

class Restarted : public StandInAgents, public ::testing::WithParamInterface<std::string> {};

// An agent killed and started again with the same tag, its predecessor's log
// written a moment before: the new session is shown none of the old
// conversation, and once its agent writes, its own, also when followed.
TEST_P(Restarted, ANewSessionIsNeverShownItsPredecessorsConversation) {
  const std::string engine = GetParam();
  const std::string first = "the first conversation, about the parser";
  const std::string second = "the second conversation, about the lexer";
  const auto old_id = start(repo_, engine, "t", {first});
  ASSERT_TRUE(old_id);
  ASSERT_TRUE(wait_until([&] { return !log_with(engine, first).empty(); }));
  const std::string old_log = log_with(engine, first);
  auto killed = vo({"kill", old_id->to_string()});
  ASSERT_EQ(killed.exit_code(), 0) << killed.err;

  const std::string go = sandbox_.path("go");
  const auto id = start(repo_, engine, "t", {"--wait", go, second});
  ASSERT_TRUE(id);
  ASSERT_FALSE(record(*old_id));  // superseded
  // Its last write falls within the time a new session looks back to.
  set_last_write(old_log, record(*id).value().created_at_ms - 1000);

  for (bool json : {false, true}) {
    auto none = json ? vo({"--json", "transcript", id->to_string()}) : vo({"transcript", id->to_string()});
    EXPECT_EQ(none.exit_code(), 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, cat("vo: no ", engine, " transcript found for session ", id->to_string(), " (cwd ", repo_, ")",
                            others_logs(1), "\n"));
  }
  EXPECT_FALSE(exists(paths_.state_session(*id) + "/transcript.json"));

  write_file(go, "");
  ASSERT_TRUE(wait_until([&] { return !log_with(engine, second).empty(); }));
  const std::string log = log_with(engine, second);
  auto shown = vo({"transcript", id->to_string()});
  EXPECT_EQ(shown.exit_code(), 0) << shown.err;
  EXPECT_EQ(shown.out, cat("transcript: ", log, " (engine ", engine, ")\n[user] ", second, "\n"));

  StreamingVo follow(sandbox_, {"transcript", "--follow", id->to_string()});
  ASSERT_TRUE(follow.wait_lines(1)) << follow.err();
  EXPECT_EQ(follow.lines()[0], cat("[user] ", second));
  auto sent = vo({"send", id->to_string(), "a question that follows", "--enter"});
  ASSERT_EQ(sent.exit_code(), 0) << sent.err;
  ASSERT_TRUE(follow.wait_lines(2)) << follow.err();
  EXPECT_EQ(follow.lines()[1], "[user] a question that follows");
  follow.close_reader();
  // Sent without the orphan reaping of vo(): the follow may end while the
  // send runs, and it is its own wait that must collect it.
  auto after = run({VO_BIN, "send", id->to_string(), "one more", "--enter"});
  ASSERT_EQ(after.exit_code(), 0) << after.err;
  expect_exit_status(follow.wait_exit(), 0);
}

// The same, the new agent given the very prompt its predecessor took: its
// output shows the old log's turn, but the old log was last written before
// the session began. A binding to the old log (an earlier version made
// one) is dropped once asked.
TEST_P(Restarted, ANewSessionGivenItsPredecessorsPromptIsNotBoundToItsLog) {
  const std::string engine = GetParam();
  const std::string prompt = "the same prompt, given again after a restart";
  const auto old_id = start(repo_, engine, "t", {prompt});
  ASSERT_TRUE(old_id);
  ASSERT_TRUE(wait_until([&] { return !log_with(engine, prompt).empty(); }));
  const std::string old_log = log_with(engine, prompt);
  ASSERT_EQ(vo({"kill", old_id->to_string()}).exit_code(), 0);

  const std::string go = sandbox_.path("go");
  const auto id = start(repo_, engine, "t", {"--wait", go, prompt});
  ASSERT_TRUE(id);
  const auto r = record(*id).value();
  set_last_write(old_log, r.created_at_ms - 1000);
  ASSERT_TRUE(wait_until([&] {
    return read_persisted_history_tail(r.history_path, std::nullopt).value_or("").find(prompt) != std::string::npos;
  }));
  const std::string binding = paths_.state_session(*id) + "/transcript.json";
  for (bool stale_binding : {false, true}) {
    SCOPED_TRACE(stale_binding ? "bound to the old log before" : "never bound");
    if (stale_binding) write_file(binding, cat("{\n  \"path\": \"", old_log, "\"\n}\n"));
    expect_none_found(engine, *id, repo_, others_logs(1));
  }

  write_file(go, "");
  ASSERT_TRUE(wait_until([&] {
    const std::string log = log_with(engine, id->to_string());
    return !log.empty() && read_text_file(log).value_or("").find(prompt) != std::string::npos;
  }));
  const std::string log = log_with(engine, id->to_string());
  auto shown = vo({"transcript", id->to_string()});
  EXPECT_EQ(shown.exit_code(), 0) << shown.err;
  EXPECT_EQ(shown.out, cat("transcript: ", log, " (engine ", engine, ")\n[user] ", prompt, "\n"));
  EXPECT_NE(read_text_file(binding).value_or("").find(cat("\"path\": \"", log, "\"\n")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transcript, Restarted, ::testing::Values("claude", "codex"),
                         [](const auto& instance) { return instance.param; });

class Spelled : public StandInAgents, public ::testing::WithParamInterface<std::string> {};

// A working directory named through a link, with a trailing "/" or as
// "d/../d" is the directory the agent runs in: the sessions keep the name
// they were given, and each is shown its own log, beside a neighbour that
// named it plainly.
TEST_P(Spelled, AWorkingDirectoryNamedOtherwiseIsTheDirectoryItself) {
  const std::string engine = GetParam();
  const std::string link = sandbox_.path("link");
  fs::create_directory_symlink(repo_, link);
  const std::vector<std::string> cwds{repo_, link, repo_ + "/", repo_ + "/../repo"};
  std::vector<Member> members;
  for (const std::string& cwd : cwds) members.push_back({{}, "", cwd});
  const std::vector<Agent> agents = start_team(engine, members);
  for (size_t i = 0; i < agents.size(); ++i) EXPECT_EQ(record(agents[i].id).value().cwd, cwds[i]);
  ASSERT_TRUE(wait_written_and_shown(engine, agents));
  ASSERT_EQ(logs(engine).size(), cwds.size());
  expect_each_shown_its_own(engine, agents, false);
}

INSTANTIATE_TEST_SUITE_P(Transcript, Spelled, ::testing::Values("claude", "codex"),
                         [](const auto& instance) { return instance.param; });

// A codex rollout whose first record is not written yet may be any
// directory's: it is nobody's, neither a session's in another directory
// nor its own agent's, until that record names the directory.
TEST_F(StandInAgents, ACodexRolloutIsNobodysUntilItsFirstRecordIsWritten) {
  const std::string other_repo = sandbox_.path("other");
  fs::create_directories(other_repo);
  const std::string hold = sandbox_.path("hold");
  const std::string go = sandbox_.path("go");
  const std::string prompt = "a prompt in the repository";
  const std::string other_prompt = "a prompt in the other directory";
  const auto id = start(repo_, "codex", "here", {"--hold", hold, prompt});
  const auto other = start(other_repo, "codex", "there", {"--quiet", "--wait", go, other_prompt});
  ASSERT_TRUE(id && other);
  ASSERT_TRUE(wait_until([&] { return logs("codex").size() == 1; }));
  expect_none_found("codex", *other, other_repo);
  expect_none_found("codex", *id, repo_);

  write_file(hold, "");
  ASSERT_TRUE(wait_until([&] { return !log_with("codex", prompt).empty(); }));
  expect_none_found("codex", *other, other_repo);
  auto shown = vo({"transcript", id->to_string()});
  EXPECT_EQ(shown.exit_code(), 0) << shown.err;
  EXPECT_EQ(shown.out, cat("transcript: ", log_with("codex", prompt), " (engine codex)\n[user] ", prompt, "\n"));

  write_file(go, "");
  ASSERT_TRUE(wait_until([&] { return !log_with("codex", other_prompt).empty(); }));
  auto own = vo({"transcript", other->to_string()});
  EXPECT_EQ(own.exit_code(), 0) << own.err;
  EXPECT_EQ(own.out,
            cat("transcript: ", log_with("codex", other_prompt), " (engine codex)\n[user] ", other_prompt, "\n"));
}

class Prompts : public StandInAgents, public ::testing::WithParamInterface<std::string> {};

// A prompt of several lines, shown a line at a time with each line marked,
// one pasted and shown collapsed, and one too short to find in an output:
// each was entered into its own session alone, which settles them all,
// whatever the output shows.
TEST_P(Prompts, MultiLinePastedAndShortPromptsSettleByWhatWasEntered) {
  const std::string engine = GetParam();
  // Their logs begin once every session has begun: time tells none apart.
  const std::string go = sandbox_.path("go");
  std::vector<Agent> agents =
      start_team(engine, {{{"--mark-lines", "--wait", go}, "the first line of a plan\nand the second line of it", ""},
                          {{"--collapse", "--wait", go}, "a pasted first line\nand a pasted second line", ""},
                          {{"--wait", go}, "go on", ""}});
  write_file(go, "");
  ASSERT_TRUE(wait_written_and_shown(engine, agents, false));
  expect_each_shown_its_own(engine, agents, false);
}

INSTANTIATE_TEST_SUITE_P(Transcript, Prompts, ::testing::Values("claude", "codex"),
                         [](const auto& instance) { return instance.param; });

// The ways a transcript went to the wrong session, or to none, each played
// through with claude stand-ins: the lines entered into each session decide,
// whatever its output still holds, whoever else writes there.
class Flows : public StandInAgents {
 protected:
  // The session is shown its own log, holding exactly `prompts`.
  void expect_own(const Uuid& id, const std::vector<std::string>& prompts) {
    auto shown = vo({"--json", "transcript", id.to_string()});
    ASSERT_EQ(shown.exit_code(), 0) << shown.err;
    std::vector<std::string> users;
    std::istringstream lines(shown.out);
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::json::parse(line);
      if (event["kind"] == "message" && event["role"] == "user") users.push_back(event["content"]);
    }
    EXPECT_EQ(users, prompts);
  }
  // The session's history no longer holds `text`.
  bool scrolled_out(const Uuid& id, const std::string& text) {
    return wait_until([&] {
      auto captured = vo({"capture", id.to_string()});
      return captured.exit_code() == 0 && captured.out.find(text) == std::string::npos;
    });
  }
  // Sends `bytes` to the session as they are, in one write.
  void send_bytes(const Uuid& id, std::string_view bytes) {
    auto sent = vo({"send", "--hex", id.to_string(), hex_of(bytes)});
    ASSERT_EQ(sent.exit_code(), 0) << sent.err;
  }
  // Lets go the stand-ins that wait on go_, then waits until `prompt` is logged.
  bool release_until_logged(const std::string& prompt) {
    write_file(go_, "");
    return wait_until([&] { return !log_with("claude", prompt).empty(); });
  }
  const std::string go_ = sandbox_.path("go");
  static constexpr const char* kSmallHistory = "65536";
};

// /w/a.b and /w/a-b log into one directory. The removed session's log,
// written while the other lived, is never the survivor's.
TEST_F(Flows, ARemovedNeighbourOfAnotherDirectoryWithTheSameLogDirectory) {
  const std::string dot = sandbox_.path("w/a.b");
  const std::string dash = sandbox_.path("w/a-b");
  fs::create_directories(dot);
  fs::create_directories(dash);
  const auto survivor = start(dash, "claude", "s", {"--wait", go_, "the survivor's own prompt"});
  const auto gone = start(dot, "claude", "g", {"the removed session's prompt"});
  ASSERT_TRUE(survivor && gone);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", "the removed session's prompt").empty(); }));
  ASSERT_EQ(vo({"kill", gone->to_string()}).exit_code(), 0);
  ASSERT_EQ(vo({"prune"}).exit_code(), 0);
  expect_none_found("claude", *survivor, dash, others_logs(1));
  ASSERT_TRUE(release_until_logged("the survivor's own prompt"));
  expect_own(*survivor, {"the survivor's own prompt"});
}

// A busy agent's prompt scrolls out of its history; a reviewer whose prompt
// quotes it shows it. Neither is given the other's log.
TEST_F(Flows, APromptScrolledOutOfARivalsHistory) {
  const std::string task = "fix the parser so that it accepts nested lists";
  const std::string review = "review what was done for the task: " + task;
  const auto busy = start(repo_, "claude", "busy", {"--flood", "256", "--wait", go_, task}, "", 1, kSmallHistory);
  const auto reviewer = start(repo_, "claude", "rev", {"--wait", go_, review});
  ASSERT_TRUE(busy && reviewer);
  ASSERT_TRUE(scrolled_out(*busy, task));
  write_file(go_, "");
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", review).empty() && !log_with("claude", task).empty(); }));
  expect_own(*reviewer, {review});
  expect_own(*busy, {task});
}

// A claude run by hand in the repository, and an agent of a second state
// directory, write after the session began: their logs are the newest, and
// never the session's.
TEST_F(Flows, AWriterTheProjectDoesNotKnowLoses) {
  const auto id = start(repo_, "claude", "t", {"--quiet", "--wait", go_, "the session's own prompt"});
  ASSERT_TRUE(id);
  auto by_hand = run({"sh", "-c", cat("cd ", repo_, " && claude 'a prompt typed by hand' < /dev/null")});
  ASSERT_EQ(by_hand.exit_code(), 0) << by_hand.err;
  const std::string other_state = sandbox_.path("other-state");
  sandbox_.set_env("VORSA_STATE_DIR", other_state);
  const auto other = start(repo_, "claude", "t", {"a prompt of another state directory"});
  sandbox_.set_env("VORSA_STATE_DIR", paths_.state_dir);
  ASSERT_TRUE(other);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", "a prompt of another state directory").empty(); }));
  end_sandbox_processes(other_state);
  expect_none_found("claude", *id, repo_, others_logs(2, "entered into no session here"));
  ASSERT_TRUE(release_until_logged("the session's own prompt"));
  expect_own(*id, {"the session's own prompt"});
}

// A teammate logs the prompt both were given before its screen shows it:
// the session that shows it is not given the teammate's log.
TEST_F(Flows, ALogWrittenBeforeTheScreenShowsIt) {
  const std::string prompt = "the whole team reads the plan first";
  const auto quiet = start(repo_, "claude", "quiet", {"--quiet", "--wait", go_, prompt});
  const auto shows = start(repo_, "claude", "shows", {"--wait", sandbox_.path("never"), prompt});
  ASSERT_TRUE(quiet && shows);
  ASSERT_TRUE(release_until_logged(prompt));
  expect_shown_none("claude", {*shows, "shows", {prompt}}, {{*quiet, "quiet", {prompt}}});
}

// A bound session's prompts scroll out of its history while a neighbour
// lives: it keeps its log.
TEST_F(Flows, ABoundSessionKeepsItsLogOnceItsPromptsScrollOut) {
  const std::string prompt = "a prompt that will scroll out of sight";
  const auto id = start(repo_, "claude", "t", {"--wait", go_, prompt}, "", 1, kSmallHistory);
  const auto neighbour = start(repo_, "claude", "n", {"--wait", sandbox_.path("never"), "the neighbour's prompt"});
  ASSERT_TRUE(id && neighbour);
  ASSERT_TRUE(release_until_logged(prompt));
  expect_own(*id, {prompt});
  ASSERT_EQ(vo({"send", id->to_string(), "flood", "--enter"}).exit_code(), 0);
  ASSERT_TRUE(scrolled_out(*id, prompt));
  expect_own(*id, {prompt, "flood"});
  fs::remove(paths_.state_session(*id) + "/transcript.json");
  expect_own(*id, {prompt, "flood"});
}

// A teammate whose output filled its history is pruned: the survivor is
// shown its own log, written after the teammate's.
TEST_F(Flows, APrunedTeammateWithAFullHistory) {
  const auto survivor = start(repo_, "claude", "s", {"--wait", go_, "the survivor's prompt"});
  const auto full = start(repo_, "claude", "f", {"--flood", "4200", "the teammate's prompt"});
  ASSERT_TRUE(survivor && full);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", "the teammate's prompt").empty(); }));
  ASSERT_TRUE(release_until_logged("the survivor's prompt"));
  ASSERT_EQ(vo({"kill", full->to_string()}).exit_code(), 0);
  ASSERT_EQ(vo({"prune"}).exit_code(), 0);
  expect_own(*survivor, {"the survivor's prompt"});
}

// Prompts alike in their first 64 characters and more settle at once.
TEST_F(Flows, PromptsAlikeInTheirFirst64Characters) {
  const std::string preamble(80, 'p');
  std::vector<Agent> agents =
      start_team("claude", {{{}, preamble + " then part one", ""}, {{}, preamble + " then part two", ""}});
  ASSERT_TRUE(wait_written_and_shown("claude", agents, false));
  expect_each_shown_its_own("claude", agents, false);
}

// A neighbour whose record became incomplete -- a line edited with an arrow
// key, one with an Escape, its worker killed or stopped -- claims nothing:
// the session is shown its own log, the neighbour its own too.
TEST_F(Flows, ANeighbourWhoseRecordIsIncompleteBlocksNobody) {
  struct Case {
    std::string name;
    std::function<void(const Agent&)> make_incomplete;
    bool answers;  // the neighbour's worker still answers
  };
  std::vector<pid_t> stopped;
  const std::vector<Case> cases{
      {"an arrow key", [&](const Agent& n) { send_bytes(n.id, "a line edi\x1b[Dted\r"); }, true},
      {"an Escape",
       [&](const Agent& n) {
         send_bytes(n.id, "a line and an escape");
         send_bytes(n.id, "\x1b");
         send_bytes(n.id, "\r");
       },
       true},
      {"a crash",
       [&](const Agent& n) {
         const auto worker = static_cast<pid_t>(record(n.id).value().worker_pid.value());
         ASSERT_EQ(::kill(worker, SIGKILL), 0);
         ASSERT_TRUE(wait_until([&] {
           (void)reap_adopted_orphans();
           return ::kill(worker, 0) != 0;
         }));
       },
       false},
      {"a stop",
       [&](const Agent& n) {
         const auto worker = static_cast<pid_t>(record(n.id).value().worker_pid.value());
         ASSERT_EQ(::kill(worker, SIGSTOP), 0);
         stopped.push_back(worker);
       },
       false},
  };
  const ScopeExit resume([&stopped] {
    for (pid_t pid : stopped) ::kill(pid, SIGCONT);
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string cwd = sandbox_.path(cat("case", i));
    fs::create_directories(cwd);
    const std::vector<std::string> prompts{cat("the session's own prompt in case ", i),
                                           cat("the neighbour's own prompt in case ", i)};
    // Their logs are born once both live: time tells them apart no more.
    const std::string go = cat(cwd, "/go");
    const auto self = start(cwd, "claude", "self", {"--wait", go, prompts[0]}, cwd);
    const auto neighbour = start(cwd, "claude", "neighbour", {"--wait", go, prompts[1]}, cwd);
    ASSERT_TRUE(self && neighbour);
    c.make_incomplete({*neighbour, "neighbour", {prompts[1]}});
    write_file(go, "");
    ASSERT_TRUE(wait_until([&] { return !log_with("claude", prompts[0]).empty(); }));
    if (c.answers) {
      ASSERT_TRUE(wait_until([&] { return !log_with("claude", prompts[1]).empty(); }));
    }
    expect_own(*self, {prompts[0]});
    if (c.answers) expect_own(*neighbour, {prompts[1]});
  }
}

// A claude run by hand has begun its log, newer than the session's, but
// written no prompt yet: the session keeps its own log, also after its next
// prompt and once the agent run by hand is gone.
TEST_F(Flows, ANewerLogWithoutAPromptOfAnAgentRunByHand) {
  const std::string prompt = "the session's own prompt";
  const auto id = start(repo_, "claude", "t", {prompt});
  ASSERT_TRUE(id);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", prompt).empty(); }));
  auto by_hand = run({"sh", "-c",
                      cat("cd ", repo_, " && exec claude --stall ", sandbox_.path("never"),
                          " 'typed by hand' </dev/null >/dev/null 2>&1 & echo $!")});
  ASSERT_EQ(by_hand.exit_code(), 0) << by_hand.err;
  const auto hand = static_cast<pid_t>(std::stol(by_hand.out));
  const ScopeExit end([hand] { ::kill(hand, SIGKILL); });
  ASSERT_TRUE(wait_until([&] { return logs("claude").size() == 2; }));
  expect_own(*id, {prompt});
  ASSERT_EQ(vo({"send", id->to_string(), "the session's next prompt", "--enter"}).exit_code(), 0);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", "the session's next prompt").empty(); }));
  expect_own(*id, {prompt, "the session's next prompt"});
  ASSERT_EQ(::kill(hand, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] {
    (void)reap_adopted_orphans();
    return ::kill(hand, 0) != 0;
  }));
  fs::remove(paths_.state_session(*id) + "/transcript.json");
  expect_own(*id, {prompt, "the session's next prompt"});
}

// A session is given a short prompt; later a claude run by hand in the same
// directory is given the same one. The line entered once accounts for the
// session's own log alone, before and after the session's next prompt.
TEST_F(Flows, AnAgentRunByHandGivenTheSessionsOwnPrompt) {
  const std::string prompt = "lint it";
  const auto id = start(repo_, "claude", "t", {prompt});
  ASSERT_TRUE(id);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", id->to_string()).empty(); }));
  const std::string own_log = log_with("claude", id->to_string());
  ASSERT_TRUE(wait_until([&] { return read_text_file(own_log).value_or("").find(prompt) != std::string::npos; }));
  auto by_hand = run({"sh", "-c", cat("cd ", repo_, " && claude '", prompt, "' < /dev/null")});
  ASSERT_EQ(by_hand.exit_code(), 0) << by_hand.err;
  ASSERT_EQ(logs("claude").size(), 2u);
  expect_own(*id, {prompt});
  EXPECT_NE(read_text_file(binding_path({*id, "t", {}})).value_or("").find(own_log), std::string::npos);
  ASSERT_EQ(vo({"send", id->to_string(), "and the tests", "--enter"}).exit_code(), 0);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", "and the tests").empty(); }));
  expect_own(*id, {prompt, "and the tests"});
  fs::remove(paths_.state_session(*id) + "/transcript.json");
  expect_own(*id, {prompt, "and the tests"});
}

// A lead and a teammate are given the same prompt, the teammate's log
// written last; the teammate is removed, then kMaxPlaceTraces more
// sessions at the place. The lead, asking for the first time, is never
// given the teammate's log: the teammate's trace is kept while the lead
// lives, and the lead's next prompt settles what time does not.
TEST_F(Flows, ATeammatesTracePastTheBound) {
  const std::string prompt = "the whole team reads the plan first";
  const auto lead = start(repo_, "claude", "lead", {prompt});
  const auto mate = start(repo_, "claude", "mate", {"--stall", go_, prompt});
  ASSERT_TRUE(lead && mate);
  auto logged = [&](const Uuid& id) {
    return wait_until([&] {
      return read_text_file(log_with("claude", id.to_string())).value_or("").find(prompt) != std::string::npos;
    });
  };
  ASSERT_TRUE(logged(*lead));
  write_file(go_, "");
  ASSERT_TRUE(logged(*mate));
  ASSERT_EQ(vo({"kill", mate->to_string()}).exit_code(), 0);
  ASSERT_EQ(vo({"prune"}).exit_code(), 0);
  std::vector<Agent> later = start_team("claude", kMaxPlaceTraces, {"--quiet"});
  for (const Agent& a : later) ASSERT_EQ(vo({"kill", a.id.to_string()}).exit_code(), 0);
  ASSERT_EQ(vo({"prune"}).exit_code(), 0);
  const std::string mate_trace =
      cat(place_traces_dir(paths_, *log_place("claude", repo_, {})), "/", mate->to_string(), ".json");
  EXPECT_TRUE(exists(mate_trace));

  // Its own log, where the teammate began after the lead's prompt was
  // logged; otherwise none, the teammate named.
  auto shown = vo({"transcript", lead->to_string()});
  if (shown.exit_code() == 0) {
    EXPECT_EQ(shown.out,
              cat("transcript: ", log_with("claude", lead->to_string()), " (engine claude)\n[user] ", prompt, "\n"));
  } else {
    expect_shown_none("claude", {*lead, "lead", {prompt}}, {{*mate, "mate", {prompt}}});
  }
  ASSERT_EQ(vo({"send", lead->to_string(), "and now the lead's own question", "--enter"}).exit_code(), 0);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", "and now the lead's own question").empty(); }));
  expect_own(*lead, {prompt, "and now the lead's own question"});
}

// A `/clear` begins a new log, its first user records the caveat and the
// command's: once a prompt entered after it reaches the new log, the
// session's transcript is the new log, also when followed.
TEST_F(Flows, AClearBeginsANewConversation) {
  const std::string prompt = "the first conversation's prompt";
  const auto id = start(repo_, "claude", "t", {prompt});
  ASSERT_TRUE(id);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", prompt).empty(); }));
  expect_own(*id, {prompt});
  const std::string first_log = log_with("claude", prompt);
  StreamingVo follow(sandbox_, {"--json", "transcript", "--follow", id->to_string()});
  auto content_is = [](const std::string& text) {
    return [text](const nlohmann::json& event) { return event.value("content", "") == text; };
  };
  ASSERT_TRUE(follow.wait_json(content_is(prompt))) << follow.err();

  ASSERT_EQ(vo({"send", id->to_string(), "/clear", "--enter"}).exit_code(), 0);
  ASSERT_TRUE(wait_until([&] { return logs("claude").size() == 2; }));
  expect_own(*id, {prompt});  // the new log holds no prompt yet
  const std::string after = "the second conversation's prompt";
  ASSERT_EQ(vo({"send", id->to_string(), after, "--enter"}).exit_code(), 0);
  ASSERT_TRUE(wait_until([&] { return !log_with("claude", after).empty(); }));
  const std::string second_log = log_with("claude", after);
  ASSERT_NE(second_log, first_log);
  auto shown = vo({"transcript", id->to_string()});
  ASSERT_EQ(shown.exit_code(), 0) << shown.err;
  EXPECT_EQ(shown.out.rfind(cat("transcript: ", second_log, " (engine claude)\n"), 0), 0u) << shown.out;
  EXPECT_NE(shown.out.find(cat("[user] ", after, "\n")), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find(prompt), std::string::npos) << shown.out;
  EXPECT_TRUE(follow.wait_json(content_is(after))) << follow.err();
}

// One prompt typed with a backspace, one pasted: each is its session's.
TEST_F(Flows, APromptTypedWithABackspaceAndOnePasted) {
  std::vector<Agent> agents = start_team("claude", 2, {"--quiet"});
  ASSERT_TRUE(wait_written_and_shown("claude", agents, false));
  send_bytes(agents[0].id,
             "a typo fixed by bx\x7f"
             "ackspace\r");
  send_bytes(agents[1].id, "\x1b[200~a pasted line\nand its second\x1b[201~\r");
  agents[0].prompts.push_back("a typo fixed by backspace");
  agents[1].prompts.insert(agents[1].prompts.end(), {"a pasted line", "and its second"});
  ASSERT_TRUE(wait_written_and_shown("claude", agents, false));
  expect_each_shown_its_own("claude", agents, false);
}

}  // namespace
}  // namespace vorsa::test
