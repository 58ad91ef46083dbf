// `vo transcript` as the built program runs it, for agent sessions of one
// engine that share a working directory: the logs are written by the test
// where each agent would write its own, and no session may be shown or
// bound another's log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent_events/log_places.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/proc.hpp"
#include "session_command_fixture.hpp"

namespace vorsa {
namespace {

namespace fs = std::filesystem;

// One stand-in agent: its session, and what its own log holds once it was
// prompted.
struct Agent {
  SessionRecord session;
  std::string log;      // where its log lies once written
  std::string content;  // the prompt it was given
};

class TranscriptCommand : public test::SessionCommandTest {
 protected:
  std::string cwd() const { return sandbox_.path("repo"); }

  // A running `engine` session in the shared directory, started at `created`.
  Agent agent(const std::string& engine, const std::string& tag, uint64_t created) {
    SessionRecord r = test::placed_record(paths_, workspace(), tag, Phase::running, created, self());
    r.engine = engine;
    r.command = {engine};
    r.cwd = cwd();
    save(r);
    std::string log = engine == "claude"
                          ? cat(sandbox_.home(), "/.claude/projects/", claude_project_name(cwd()), "/", tag, ".jsonl")
                          : cat(sandbox_.home(), "/.codex/sessions/2026/01/02/rollout-", tag, ".jsonl");
    return {r, log, cat("prompt for ", tag)};
  }

  // The agent writes its log as it takes a prompt; `mtime_ms` orders the
  // prompts (the births are the real ones: now, after both sessions began).
  void prompt(const Agent& a, uint64_t mtime_ms) {
    std::string text;
    if (a.session.engine == "claude") {
      text = cat(R"({"type":"system","subtype":"init","session_id":"engine-)", a.session.tag, "\"}\n",
                 R"({"type":"user","message":{"content":")", a.content, "\"}}\n");
    } else {
      text =
          cat(R"({"type":"session_meta","payload":{"id":"engine-)", a.session.tag, R"(","cwd":")", cwd(), "\"}}\n",
              R"({"type":"response_item","payload":{"type":"message","role":"user","content":")", a.content, "\"}}\n");
    }
    fs::create_directories(fs::path(a.log).parent_path());
    test::write_file(a.log, text);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime_ms / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(mtime_ms % 1000) * 1000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, a.log.c_str(), times, 0), 0);
  }

  std::string binding_of(const Agent& a) const {
    return read_text_file(paths_.state_session(a.session.id) + "/transcript.json").value_or("");
  }
};

// All sessions began before any agent was prompted, and nothing in their
// output shows which prompt each took (this test plays the agents: no worker
// keeps an output history): nothing tells the logs apart. No session is
// shown any log: each asks in vain, told which sessions share its directory,
// and no binding is written.
TEST_F(TranscriptCommand, AgentsOfOneDirectoryThatNothingTellsApartAreShownNoLog) {
  for (const char* engine : {"claude", "codex"}) {
    for (size_t count : {size_t{2}, size_t{4}}) {
      SCOPED_TRACE(cat(count, " ", engine, " agents"));
      fs::remove_all(sandbox_.home());
      const uint64_t now = now_ms();
      std::vector<Agent> agents;
      for (size_t i = 0; i < count; ++i) agents.push_back(agent(engine, cat("t", i), now - 60000 + i * 1000));
      for (size_t i = 0; i < count; ++i) prompt(agents[i], now + i * 10);

      for (const Agent& asker : agents) {
        SCOPED_TRACE(cat("asked by ", asker.session.tag));
        for (bool json : {false, true}) {
          auto shown = json ? vo({"--json", "transcript", asker.session.id.to_string()})
                            : vo({"transcript", asker.session.id.to_string()});
          EXPECT_EQ(shown.exit_code(), 1) << shown.err;
          EXPECT_EQ(shown.out, "");
          EXPECT_EQ(shown.err.rfind(cat("vo: no ", engine, " transcript shown for session ",
                                        asker.session.id.to_string(), " (cwd ", cwd(), "): ")),
                    0u)
              << shown.err;
          for (const Agent& other : agents) {
            if (&other == &asker) continue;
            EXPECT_NE(shown.err.find(cat(other.session.id.to_string(), " (", other.session.selector(), ")")),
                      std::string::npos)
                << shown.err;
          }
        }
        EXPECT_EQ(binding_of(asker), "");
      }
      for (const Agent& a : agents) fs::remove_all(paths_.state_session(a.session.id));
    }
  }
}

}  // namespace
}  // namespace vorsa
