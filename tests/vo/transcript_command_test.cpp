// `vo transcript` as the built program runs it, for two agent sessions of
// one engine that share a working directory: the logs are written by the
// test where each agent would write its own, and no session may be shown
// or bound the other's log without being told so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent_events/transcript_locator.hpp"
#include "lib/session/process_identity.hpp"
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

// Both sessions began before either agent was prompted: nothing tells the
// two logs apart. Whatever is shown, a session sees the other's log only
// with a notice naming the other session, and no binding names the other's
// log.
TEST_F(TranscriptCommand, TwoAgentsOfOneDirectoryAreNeverGivenEachOthersLog) {
  struct Case {
    std::string engine;
    bool a_prompted_first;
    bool a_asks_first;
  };
  std::vector<Case> cases;
  for (const char* engine : {"claude", "codex"}) {
    for (bool prompted : {true, false}) {
      for (bool asks : {true, false}) cases.push_back({engine, prompted, asks});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(cat(c.engine, c.a_prompted_first ? ", a prompted first" : ", b prompted first",
                     c.a_asks_first ? ", a asks first" : ", b asks first"));
    fs::remove_all(sandbox_.home());
    const uint64_t now = now_ms();
    const Agent a = agent(c.engine, "a", now - 60000);
    const Agent b = agent(c.engine, "b", now - 50000);
    prompt(c.a_prompted_first ? a : b, now);
    prompt(c.a_prompted_first ? b : a, now + 10);

    for (const Agent* asker : c.a_asks_first ? std::vector{&a, &b} : std::vector{&b, &a}) {
      const Agent& other = asker == &a ? b : a;
      SCOPED_TRACE(cat("asked by ", asker->session.tag));
      auto shown = vo({"transcript", asker->session.id.to_string()});
      ASSERT_EQ(shown.exit_code(), 0) << shown.err;
      const bool own = shown.out.find(asker->content) != std::string::npos;
      const bool theirs = shown.out.find(other.content) != std::string::npos;
      EXPECT_NE(own, theirs) << shown.out;
      if (theirs) {
        EXPECT_NE(shown.err.find(other.session.id.to_string()), std::string::npos) << shown.err;
        EXPECT_NE(shown.err.find("may be theirs"), std::string::npos) << shown.err;
      }
      EXPECT_EQ(binding_of(*asker).find(other.log), std::string::npos) << binding_of(*asker);
    }
    EXPECT_EQ(binding_of(a).find(b.log), std::string::npos);
    EXPECT_EQ(binding_of(b).find(a.log), std::string::npos);
    fs::remove_all(paths_.state_session(a.session.id));
    fs::remove_all(paths_.state_session(b.session.id));
  }
}

}  // namespace
}  // namespace vorsa
