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
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>

#include "agent_events/log_places.hpp"
#include "e2e/streaming_vo.hpp"
#include "lib/history/history_recovery.hpp"
#include "lib/process/process_tree.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/registry.hpp"
#include "support/sandbox.hpp"
#include "support/sandbox_processes.hpp"

namespace vorsa::test {
namespace {

namespace fs = std::filesystem;

// A stand-in for an agent program. It shows the prompt it is given (unless
// --quiet), waits for a file to appear when told to (--wait FILE), then
// begins a conversation log of its own where the real program keeps those
// of the working directory, with the prompt as the first turn and each
// line typed into it as a further one.
constexpr std::string_view kStandInHead = R"sh(#!/bin/sh
quiet=
wait_for=
while :; do
  case "$1" in
    --quiet) quiet=1; shift ;;
    --wait) wait_for=$2; shift 2 ;;
    *) break ;;
  esac
done
[ -n "$quiet" ] || printf '> %s\n' "$1"
while [ -n "$wait_for" ] && [ ! -e "$wait_for" ]; do sleep 0.05; done
id=$(cat /proc/sys/kernel/random/uuid)
)sh";

constexpr std::string_view kStandInClaude = R"sh(dir="$HOME/.claude/projects/$(pwd | tr '/.' '--')"
mkdir -p "$dir"
log="$dir/$id.jsonl"
printf '{"type":"system","subtype":"init","session_id":"%s"}\n' "$id" >> "$log"
turn() { printf '{"type":"user","message":{"content":"%s"}}\n' "$1" >> "$log"; }
)sh";

constexpr std::string_view kStandInCodex = R"sh(dir="$HOME/.codex/sessions/2026/01/02"
mkdir -p "$dir"
log="$dir/rollout-$id.jsonl"
printf '{"type":"session_meta","payload":{"id":"%s","cwd":"%s"}}\n' "$id" "$(pwd)" >> "$log"
turn() {
  printf '{"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"%s"}]}}\n' "$1" >> "$log"
}
)sh";

constexpr std::string_view kStandInTail = R"sh(turn "$1"
while IFS= read -r line; do turn "$line"; done
)sh";

struct Agent {
  Uuid id;
  std::string tag;
  std::vector<std::string> prompts;  // what it was given, in order
};

// The sandbox's workers are orphaned when `vo` exits; this process adopts
// and reaps them, and ends every process of the sandbox at the end.
class StandInAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    sandbox_.set_env("VORSA_WORKER", VORSA_BIN);
    paths_ = Paths::discover().value();
    const std::string bin = sandbox_.path("bin");
    fs::create_directories(bin);
    write_file(bin + "/claude", cat(kStandInHead, kStandInClaude, kStandInTail), 0755);
    write_file(bin + "/codex", cat(kStandInHead, kStandInCodex, kStandInTail), 0755);
    sandbox_.set_env("PATH", bin + ":" + std::getenv("PATH"));
    fs::create_directories(repo_);
  }
  void TearDown() override {
    end_sandbox_processes(sandbox_.state_dir());
    (void)reap_adopted_orphans();
  }

  RunResult vo(std::vector<std::string> args) {
    args.insert(args.begin(), VO_BIN);
    auto r = run(args);
    (void)reap_adopted_orphans();
    return r;
  }

  // `vo start` of an agent of `engine` in the repository, its program
  // given `args`; the session's id.
  static std::optional<Uuid> start(const std::string& repo, const std::string& engine, const std::string& tag,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> argv{VO_BIN,  "start", "--workspace", repo,   "--cwd", repo,
                                  "--tag", tag,     "--engine",    engine, "--",    engine};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    auto id = Uuid::parse(r.out.substr(0, r.out.find('\n')));
    return id ? std::optional<Uuid>(*id) : std::nullopt;
  }

  // `count` agents of `engine` started at once, each given its own prompt
  // after `flags`.
  std::vector<Agent> start_team(const std::string& engine, size_t count, const std::vector<std::string>& flags = {}) {
    std::vector<Agent> agents(count);
    std::vector<std::optional<Uuid>> ids(count);
    std::vector<std::thread> starts;
    for (size_t i = 0; i < count; ++i) {
      agents[i].tag = cat("agent", i);
      agents[i].prompts = {cat("agent ", i, ", please work on part ", i, " of the plan")};
      std::vector<std::string> args = flags;
      args.push_back(agents[i].prompts[0]);
      starts.emplace_back([&, i, args] { ids[i] = start(repo_, engine, agents[i].tag, args); });
    }
    for (auto& t : starts) t.join();
    (void)reap_adopted_orphans();
    for (size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(ids[i]);
      if (ids[i]) agents[i].id = *ids[i];
    }
    return agents;
  }

  // The logs in the place the engine's agents write to for the repository.
  std::vector<std::string> logs(const std::string& engine) const {
    const std::string place = engine == "claude"
                                  ? cat(sandbox_.home(), "/.claude/projects/", claude_project_name(repo_))
                                  : cat(sandbox_.home(), "/.codex/sessions");
    std::vector<std::string> out;
    if (!fs::is_directory(place)) return out;
    for (const auto& e : fs::recursive_directory_iterator(place)) {
      if (e.is_regular_file() && e.path().extension() == ".jsonl") out.push_back(e.path().string());
    }
    return out;
  }
  // The log that holds `text`; empty when none does yet.
  std::string log_with(const std::string& engine, const std::string& text) const {
    for (const auto& log : logs(engine)) {
      if (read_text_file(log).value_or("").find(text) != std::string::npos) return log;
    }
    return "";
  }

  std::optional<SessionRecord> record(const Uuid& id) const {
    auto r = read_record(paths_.record(id));
    return r ? std::optional<SessionRecord>(*r) : std::nullopt;
  }
  std::string binding_path(const Agent& a) const { return paths_.state_session(a.id) + "/transcript.json"; }

  // Every agent's prompts are in its log, and its last one is shown in its
  // session's output history as its worker last flushed it.
  bool wait_written_and_shown(const std::string& engine, const std::vector<Agent>& agents, bool shown = true) {
    return wait_until([&] {
      for (const Agent& a : agents) {
        for (const std::string& p : a.prompts) {
          if (log_with(engine, p).empty()) return false;
        }
        const auto r = record(a.id);
        const std::string history =
            r ? read_persisted_history_tail(r->history_path, std::nullopt).value_or("") : std::string();
        if (shown && history.find(a.prompts.back()) == std::string::npos) return false;
      }
      return true;
    });
  }

  // Asked in every order (or only in the order given), each session is
  // shown exactly its own prompts, and bound to its own log.
  void expect_each_shown_its_own(const std::string& engine, const std::vector<Agent>& agents, bool every_order = true) {
    std::vector<size_t> order(agents.size());
    std::iota(order.begin(), order.end(), 0);
    do {
      for (const Agent& a : agents) fs::remove(binding_path(a));
      for (size_t i : order) {
        const Agent& asker = agents[i];
        SCOPED_TRACE(cat("asked by ", asker.tag));
        auto shown = vo({"--json", "transcript", asker.id.to_string()});
        ASSERT_EQ(shown.exit_code(), 0) << shown.err;
        std::vector<std::string> prompts;
        std::istringstream lines(shown.out);
        for (std::string line; std::getline(lines, line);) {
          auto event = nlohmann::json::parse(line);
          if (event["kind"] == "message" && event["role"] == "user") prompts.push_back(event["content"]);
          EXPECT_EQ(event["metadata"]["session_id"], asker.id.to_string());
        }
        EXPECT_EQ(prompts, asker.prompts) << shown.out;
        const std::string bound = read_text_file(binding_path(asker)).value_or("");
        EXPECT_NE(bound.find(cat("\"path\": \"", log_with(engine, asker.prompts[0]), "\"")), std::string::npos)
            << bound;
      }
    } while (every_order && std::next_permutation(order.begin(), order.end()) && !HasFatalFailure());
  }

  Sandbox sandbox_;
  Paths paths_;
  const std::string repo_ = sandbox_.path("repo");
};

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

// Agents that have not shown their prompts: no session is shown a log, each
// is told which sessions share its directory, and nothing is bound. Once
// each has shown a prompt typed into it, each is shown its own.
TEST_P(Team, AgentsNothingTellsApartAreShownNothingUntilTheirOutputDoes) {
  const auto& [engine, count] = GetParam();
  const std::string go = sandbox_.path("go");
  std::vector<Agent> agents = start_team(engine, count, {"--quiet", "--wait", go});
  write_file(go, "");
  ASSERT_TRUE(wait_written_and_shown(engine, agents, false));
  for (const Agent& asker : agents) {
    SCOPED_TRACE(cat("asked by ", asker.tag));
    auto shown = vo({"--json", "transcript", asker.id.to_string()});
    EXPECT_EQ(shown.exit_code(), 1);
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err.rfind(cat("vo: no ", engine, " transcript shown for session ", asker.id.to_string(), " (cwd ",
                                  repo_, "): ")),
              0u)
        << shown.err;
    for (const Agent& other : agents) {
      if (other.id == asker.id) continue;
      EXPECT_NE(shown.err.find(other.id.to_string()), std::string::npos) << shown.err;
    }
    EXPECT_FALSE(exists(binding_path(asker)));
  }

  for (Agent& a : agents) {
    a.prompts.push_back(cat("and now ", a.tag, ", a question of your own"));
    auto sent = vo({"send", a.id.to_string(), a.prompts.back(), "--enter"});
    ASSERT_EQ(sent.exit_code(), 0) << sent.err;
  }
  ASSERT_TRUE(wait_written_and_shown(engine, agents));
  expect_each_shown_its_own(engine, agents, false);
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
  const auto created = record(*id).value().created_at_ms;
  // Its last write falls within the time a new session looks back to.
  const uint64_t last_write = created - 1000;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(last_write / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(last_write % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, old_log.c_str(), times, 0), 0);

  for (bool json : {false, true}) {
    auto none = json ? vo({"--json", "transcript", id->to_string()}) : vo({"transcript", id->to_string()});
    EXPECT_EQ(none.exit_code(), 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, cat("vo: no ", engine, " transcript found for session ", id->to_string(), " (cwd ", repo_,
                            "); the agent may not have written anything yet\n"));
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

INSTANTIATE_TEST_SUITE_P(Transcript, Restarted, ::testing::Values("claude", "codex"),
                         [](const auto& instance) { return instance.param; });

}  // namespace
}  // namespace vorsa::test
