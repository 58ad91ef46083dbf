// `vo watch --jsonl` and `vo transcript` run as programs against live
// workers: the lifecycle of real sessions as JSON lines, a stand-in agent
// program on PATH whose log is found and followed, and both streams ending
// cleanly (never by SIGPIPE) when their reader goes away.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/streaming_vo.hpp"
#include "e2e/worker_session.hpp"
#include "lib/base/ascii.hpp"
#include "lib/session/timing.hpp"
#include "support/sandbox.hpp"

namespace vorsa::test {
namespace {

auto event_of(const Uuid& id, std::string_view name) {
  return [id = id.to_string(), name = std::string(name)](const nlohmann::json& j) {
    return j["metadata"]["session_id"] == id && j["metadata"]["event"] == name;
  };
}

auto state_of(const Uuid& id, std::string_view state) {
  return [id = id.to_string(), state = std::string(state)](const nlohmann::json& j) {
    return j["metadata"]["session_id"] == id && j["metadata"]["event"] == "agent.state" &&
           j["metadata"]["state"] == state;
  };
}

TEST(WatchStream, LifecycleOfLiveSessions) {
  Sandbox sandbox;
  WorkerSession first(sandbox);
  ASSERT_TRUE(first.wait_running()) << first.log();
  // Shell sessions are watched only with --all.
  StreamingVo agents_only(sandbox, {"watch", "--jsonl"});
  StreamingVo watch(sandbox, {"watch", "--jsonl", "--all"});

  ASSERT_TRUE(watch.wait_sleeping());
  ASSERT_TRUE(agents_only.wait_sleeping());

  // The first session was taken in silently; one started now is created.
  WorkerSession second(sandbox);
  auto created = watch.wait_json(event_of(second.id, "session.created"));
  ASSERT_TRUE(created) << watch.err();
  EXPECT_EQ((*created)["content"], cat("created ", sandbox.home(), ":default (shell)"));
  EXPECT_EQ((*created)["metadata"]["session_kind"], "shell");
  EXPECT_GE((*created)["metadata"]["generation"].get<int>(), 1);
  ASSERT_TRUE(second.wait_running()) << second.log();

  // The agent reports its state from inside its session.
  sandbox.set_env("VORSA_SESSION_ID", first.id.to_string());
  auto report = run({VO_BIN, "state-report", "idle"});
  sandbox.set_env("VORSA_SESSION_ID", std::nullopt);
  ASSERT_EQ(report.exit_code(), 0) << report.err;
  auto idle = watch.wait_json(state_of(first.id, "idle"));
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["metadata"]["state_source"], "reported");
  EXPECT_EQ((*idle)["content"], "idle");

  first.type("exit 3\n");
  auto exited = watch.wait_json(event_of(first.id, "session.exited"));
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["content"], "exited (exit)");
  EXPECT_EQ((*exited)["metadata"]["exit_code"], 3);
  EXPECT_EQ((*exited)["raw"]["exit"]["code"], 3);
  ASSERT_TRUE(watch.wait_json(state_of(first.id, "exited")));
  ASSERT_TRUE(first.wait_exit());

  auto forget = run({VO_BIN, "forget", "--force", first.id.to_string()});
  ASSERT_EQ(forget.exit_code(), 0) << forget.err;
  auto deleted = watch.wait_json(event_of(first.id, "session.deleted"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["content"], cat("deleted ", sandbox.home(), ":default"));

  EXPECT_EQ(agents_only.lines(), std::vector<std::string>{});
  for (const auto& line : watch.lines()) {
    EXPECT_FALSE(event_of(first.id, "session.created")(nlohmann::json::parse(line))) << line;
  }

  // The reader goes away: the next event's write fails and the stream ends
  // there, quietly, as a pipeline's writer does.
  watch.close_reader();
  second.type("exit 0\n");
  expect_exit_status(watch.wait_exit(), 0);
  EXPECT_EQ(watch.err(), "");
}

TEST(WatchStream, RefusesWithoutJsonlAndBadWorkspace) {
  Sandbox sandbox;
  auto bare = run({VO_BIN, "watch"});
  EXPECT_EQ(bare.exit_code(), 1);
  EXPECT_EQ(bare.err, "vo: vo watch currently requires --jsonl (no other output format is implemented yet)\n");
  EXPECT_EQ(bare.out, "");
  auto bad = run({VO_BIN, "watch", "--jsonl", "--workspace", sandbox.path("no/such/dir")});
  EXPECT_EQ(bad.exit_code(), 1);
  EXPECT_EQ(bad.err.rfind("vo: ", 0), 0u) << bad.err;
  EXPECT_EQ(bad.out, "");
  // The error names the workspace it could not resolve.
  EXPECT_EQ(bad.err,
            "vo: resolve workspace " + sandbox.path("no/such/dir") + ": No such file or directory (os error 2)\n");
}

// A stand-in for the claude program: it writes its conversation log where
// the real one does, one record per line typed into the session.
constexpr std::string_view kStubClaude = R"sh(#!/bin/sh
dir="$HOME/.claude/projects/$(pwd | sed 's/[^A-Za-z0-9]/-/g')"
mkdir -p "$dir"
log="$dir/conversation.jsonl"
printf '{"type":"system","subtype":"init","session_id":"stub-1"}\n' >> "$log"
while IFS= read -r line; do
  printf '{"type":"user","message":{"content":"%s"}}\n' "$line" >> "$log"
done
)sh";

class AgentSession : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = sandbox_.path("bin");
    std::filesystem::create_directories(bin);
    write_file(bin + "/claude", kStubClaude, 0755);
    sandbox_.set_env("PATH", bin + ":" + std::getenv("PATH"));
    WorkerSession::Options o;
    o.command = {"claude"};
    o.before_start = [](const Paths& paths, const SessionRecord& r) {
      SessionRecord agent = r;
      agent.engine = "claude";
      agent.created_at_ms = now_ms();
      auto j = to_json_value(agent);
      ASSERT_TRUE(j);
      ASSERT_TRUE(write_record_json(paths.record(agent.id), *j));
    };
    session_.emplace(sandbox_, o);
    ASSERT_TRUE(session_->wait_running()) << session_->log();
  }
  std::string log_path() const {
    std::string name = sandbox_.home();
    for (char& c : name) {
      if (!is_ascii_alnum(c)) c = '-';
    }
    return sandbox_.home() + "/.claude/projects/" + name + "/conversation.jsonl";
  }

  Sandbox sandbox_;
  std::optional<WorkerSession> session_;
};

TEST_F(AgentSession, TranscriptIsFoundBoundAndShown) {
  session_->type("hello\n");
  const std::string binding = session_->paths.state_session(session_->id) + "/transcript.json";
  RunResult shown;
  // Asked before the prompt is logged, or while a busy worker is slow to
  // say what was entered, the log is bound on time alone; asked again once
  // the worker answers, on evidence.
  ASSERT_TRUE(wait_until([&] {
    shown = run({VO_BIN, "transcript", session_->id.to_string()});
    return shown.exit_code() == 0 && shown.out.find("[user] hello") != std::string::npos &&
           read_text_file(binding).value_or("").find("time_only") == std::string::npos;
  })) << shown.err;
  EXPECT_EQ(shown.out, cat("transcript: ", log_path(), " (engine claude)\n[user] hello\n"));
  EXPECT_EQ(read_text_file(binding).value_or(""),
            cat("{\n  \"engine_session_id\": \"stub-1\",\n  \"path\": \"", log_path(), "\"\n}\n"));

  // From inside the session no selector is needed; --json prints no header.
  sandbox_.set_env("VORSA_SESSION_ID", session_->id.to_string());
  auto inside = run({VO_BIN, "transcript", "--json"});
  EXPECT_EQ(inside.exit_code(), 0) << inside.err;
  auto j = nlohmann::json::parse(inside.out);
  EXPECT_EQ(j["content"], "hello");
  EXPECT_EQ(j["metadata"]["session_id"], session_->id.to_string());

  sandbox_.set_env("VORSA_SESSION_ID", "00000000-0000-4000-8000-000000000009");
  auto stray = run({VO_BIN, "transcript"});
  EXPECT_EQ(stray.exit_code(), 1);
  EXPECT_EQ(stray.err.rfind("vo: session 00000000-0000-4000-8000-000000000009 (from VORSA_SESSION_ID) has no "
                            "persisted record: ",
                            0),
            0u)
      << stray.err;
}

TEST_F(AgentSession, FollowShowsNewEventsAndEndsCleanlyWithoutAReader) {
  session_->type("one\n");
  ASSERT_TRUE(wait_until([&] { return read_text_file(log_path()).value_or("").find("one") != std::string::npos; }));
  StreamingVo follow(sandbox_, {"transcript", "--follow", session_->id.to_string()});
  ASSERT_TRUE(follow.wait_lines(1)) << follow.err();
  EXPECT_EQ(follow.lines()[0], "[user] one");  // no header when following

  session_->type("two\n");
  ASSERT_TRUE(follow.wait_lines(2)) << follow.err();
  EXPECT_EQ(follow.lines()[1], "[user] two");

  // A line written in pieces, split inside a character, comes out whole.
  auto fd = open_file(log_path(), O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), "{\"type\":\"user\",\"message\":{\"content\":\"caf\xc3"));
  ASSERT_TRUE(write_all(fd->get(), "\xa9\"}}\n"));
  ASSERT_TRUE(follow.wait_lines(3)) << follow.err();
  EXPECT_EQ(follow.lines()[2], "[user] caf\xc3\xa9");

  follow.close_reader();
  session_->type("three\n");
  expect_exit_status(follow.wait_exit(), 0);
  EXPECT_EQ(follow.err(), "");
}

}  // namespace
}  // namespace vorsa::test
