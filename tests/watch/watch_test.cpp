// The watch stream over session records written by the test, polled by hand
// with a clock the test sets: what each change writes, in what order, and
// that nothing is written while nothing changes.
#include "watch/watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/fs/atomic_write.hpp"
#include "lib/session/registry.hpp"
#include "support/sandbox.hpp"

namespace vorsa::watch {
namespace {

namespace fs = std::filesystem;

// Checks first the two plain functions that give a session its status and pick the sessions to
// show, then the stream built on them. The fixture saves session records as JSON in a sandbox, and
// a test changes what is on disk or moves now_ between polls. Starting the stream takes in what is
// already there, so a record must be put before stream() to count as known and after it to count
// as a change. poll() gathers the events as JSON text, and names() shortens them where only the
// order matters.
constexpr uint64_t kNow = 1700000000000;  // 2023-11-14T22:13:20+00:00
// The ids differ only in their last digit, which is the part names() keeps.
const Uuid kFirst = *Uuid::parse("00000000-0000-4000-8000-000000000001");
const Uuid kSecond = *Uuid::parse("00000000-0000-4000-8000-000000000002");
const Uuid kThird = *Uuid::parse("00000000-0000-4000-8000-000000000003");

// Code, signal and the memory-kill flag are set independently, so a test can leave both code and
// signal empty or combine a signal with a memory kill.
ExitInfo ended(std::optional<int32_t> code, std::optional<int32_t> signal, bool oom, uint64_t at) {
  ExitInfo e;
  e.code = code;
  e.signal = signal;
  e.oom_killed = oom;
  e.exited_at_ms = at;
  return e;
}

// The creation time of 1000 ms is what shows up as 1970-01-01T00:00:01 in the expected
// session.created lines. No report, activity or exit is set here; tests add those they need.
SessionRecord running(const Uuid& id, std::string engine = "claude") {
  SessionRecord r;
  r.id = id;
  r.workspace = "/ws";
  r.tag = "default";
  r.engine = std::move(engine);
  r.command = {"x"};
  r.cwd = "/ws";
  r.created_at_ms = 1000;
  r.phase = Phase::running;
  return r;
}

TEST(DeriveStatus, ReportedStateWhileFreshElseActivity) {
  // Both ages are milliseconds before kNow. An empty age leaves that timestamp unset in the
  // record, which is a different case from age 0.
  struct Case {
    Phase phase;
    std::optional<std::string> reported;
    std::optional<uint64_t> reported_age;
    std::optional<uint64_t> activity_age;
    std::optional<ExitInfo> exit;
    std::string status;
    std::string source;
  };
  // With neither code nor signal, the flag alone has to turn "exited" into "oom"; a failed phase
  // still gives "error".
  const ExitInfo oom = ended({}, {}, true, 0);
  // Several rows sit on a limit. A report 8000 ms old still decides, one 8001 ms old does not;
  // then activity 2999 ms ago means running and 3000 ms ago means waiting. Unknown words such as
  // "busy" or "Idle", and a report without a time, also fall back to activity, and missing
  // activity counts as running.
  const std::vector<Case> cases{
      {Phase::starting, "idle", 0, 0, {}, "starting", "heuristic"},
      {Phase::running, "idle", 8000, {}, {}, "idle", "reported"},
      {Phase::exiting, "waiting", 0, {}, {}, "waiting", "reported"},
      {Phase::running, "working", 5, 99999, {}, "running", "reported"},
      {Phase::running, "idle", 8001, 2999, {}, "running", "heuristic"},
      {Phase::running, "idle", 8001, 3000, {}, "waiting", "heuristic"},
      {Phase::running, "Idle", 0, 5000, {}, "waiting", "heuristic"},
      {Phase::running, "busy", 0, {}, {}, "running", "heuristic"},
      {Phase::running, {}, 0, {}, {}, "running", "heuristic"},
      {Phase::running, "idle", {}, 10000, {}, "waiting", "heuristic"},
      {Phase::exited, "idle", 0, 0, {}, "exited", "heuristic"},
      {Phase::exited, {}, {}, {}, ended(0, {}, false, 0), "exited", "heuristic"},
      {Phase::exited, {}, {}, {}, oom, "oom", "heuristic"},
      {Phase::failed, {}, {}, {}, oom, "error", "heuristic"},
  };
  for (const auto& c : cases) {
    SessionRecord r = running(kFirst);
    r.phase = c.phase;
    r.reported_state = c.reported;
    if (c.reported_age) r.reported_state_at_ms = kNow - *c.reported_age;
    if (c.activity_age) r.last_activity_ms = kNow - *c.activity_age;
    r.exit = c.exit;
    auto [status, source] = derive_status(r, kNow);
    EXPECT_EQ(status, c.status) << phase_name(c.phase) << " " << c.reported.value_or("-");
    EXPECT_EQ(source, c.source) << phase_name(c.phase) << " " << c.reported.value_or("-");
  }
  // Times in the future count as now.
  SessionRecord future = running(kFirst);
  // The times are unsigned, so a bare now minus report time would wrap to a huge age and make this
  // report look stale, giving "running" instead of "idle".
  future.reported_state = "idle";
  future.reported_state_at_ms = kNow + 100000;
  EXPECT_EQ(derive_status(future, kNow).first, "idle");
}

// The workspace is compared as tidied text: a trailing slash, a doubled slash and "." are ignored,
// but ".." is not resolved, so "/ws/a/.." does not match "/ws". The whole path must agree, hence
// "/w" fails too.
TEST(MatchesFilter, ShellSessionsAndWorkspaces) {
  const SessionRecord agent = running(kFirst);
  const SessionRecord shell = running(kFirst, "shell");
  EXPECT_TRUE(matches_filter(agent, false, std::nullopt));
  EXPECT_FALSE(matches_filter(shell, false, std::nullopt));
  EXPECT_TRUE(matches_filter(shell, true, std::nullopt));
  EXPECT_TRUE(matches_filter(agent, false, std::string("/ws/")));
  EXPECT_TRUE(matches_filter(agent, false, std::string("//ws/.")));
  EXPECT_FALSE(matches_filter(agent, false, std::string("/ws/a/..")));
  EXPECT_FALSE(matches_filter(agent, false, std::string("/w")));
}

class Stream : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so the sandbox exists when the paths are looked up.
  // A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto p = Paths::discover();
    ASSERT_TRUE(p) << p.error().to_string();
    paths_ = *p;
  }
  // Putting the same id again replaces its record, which is how tests make a change. The argument
  // is a copy, so the paths filled in here do not reach the caller's record.
  void put(SessionRecord r) {
    r.socket_path = paths_.socket(r.id);
    r.history_path = paths_.state_session(r.id) + "/history.bin";
    auto j = to_json_value(r);
    ASSERT_TRUE(j);
    ASSERT_TRUE(atomic_write_json(paths_.record(r.id), *j));
  }
  void remove(const Uuid& id) { fs::remove_all(paths_.state_session(id)); }

  // The clock captures the fixture and reads now_ at each call, so later changes to now_ reach a
  // stream that already exists. Start happens before the return, which fixes the baseline at the
  // moment of this call.
  WatchStream stream(bool include_shell = false, std::optional<std::string> workspace = std::nullopt) {
    WatchStream s(paths_, include_shell, std::move(workspace), [this] { return now_; });
    EXPECT_TRUE(s.start());
    return s;
  }
  // The lines one poll writes.
  std::vector<std::string> poll(WatchStream& s) {
    std::vector<std::string> lines;
    // The sink accepts every event, so the poll runs to its end; FailuresEndThePoll passes its own
    // sink to see the other case.
    auto st = s.poll([&](const UnifiedEvent& e) {
      lines.push_back(to_json_text(e));
      return ok();
    });
    EXPECT_TRUE(st) << st.error().to_string();
    return lines;
  }
  // "event name" of each line, for order checks.
  static std::vector<std::string> names(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      auto j = nlohmann::json::parse(l);
      // A UUID's text has 36 characters, so substr(35) is the last digit: "session.exited 1" is
      // the end of kFirst.
      out.push_back(j["metadata"]["event"].get<std::string>() + " " + j["raw"]["id"].get<std::string>().substr(35));
    }
    return out;
  }
  using V = std::vector<std::string>;

  test::Sandbox sandbox_;
  Paths paths_;
  uint64_t now_ = kNow;
};

TEST_F(Stream, SessionsPresentAtTheStartAreTakenInSilently) {
  SessionRecord quiet = running(kFirst);
  quiet.last_activity_ms = kNow - 60000;  // waiting
  put(quiet);
  SessionRecord finished = running(kSecond);
  finished.phase = Phase::exited;
  finished.exit = ended(1, {}, false, 500);
  put(finished);
  auto s = stream();
  EXPECT_EQ(poll(s), V{});
  EXPECT_EQ(poll(s), V{});

  // Status goes from waiting to running, as the report is 750 ms old at the next poll. The
  // expected sequence is still 0 because silent polls use up no number, while the generation is 3
  // on this third poll.
  SessionRecord working = quiet;
  working.reported_state = "working";
  working.reported_state_at_ms = kNow;
  put(working);
  now_ += 750;
  EXPECT_EQ(poll(s), V{R"({"kind":"status","engine":"claude","sequence":0,"timestamp":"2023-11-14T22:13:20+00:00",)"
                       R"("content":"running","raw":{"id":"00000000-0000-4000-8000-000000000001","state":"running",)"
                       R"("type":"agent.state"},"metadata":{"event":"agent.state","generation":3,)"
                       R"("session_id":"00000000-0000-4000-8000-000000000001","state":"running",)"
                       R"("state_source":"reported","tag":"default","workspace":"/ws"}})"});
  // Same status from another source: nothing. Stale report: decided by output.
  now_ += 8001;
  // The report is now 8751 ms old and ignored, but output 100 ms ago gives running as well. Only
  // the source differs, and that alone makes no event.
  working.last_activity_ms = now_ - 100;
  put(working);
  EXPECT_EQ(poll(s), V{});
  // No record is written here. Time alone takes the last output to 3100 ms ago, past the 3000 ms
  // limit, so the status turns to waiting.
  now_ += 3000;
  auto lines = poll(s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("state":"waiting","state_source":"heuristic")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("sequence":1,)"), std::string::npos) << lines[0];
}

TEST_F(Stream, NewSessionIsCreatedWithoutAStateChange) {
  auto s = stream(true);
  SessionRecord r = running(kFirst);
  r.profile = "work";
  put(r);
  // The timestamp is the record's creation time, not the clock. The first status is taken in
  // without an agent.state line, so the next poll is silent too.
  EXPECT_EQ(poll(s),
            V{R"({"kind":"status","engine":"claude","sequence":0,"timestamp":"1970-01-01T00:00:01+00:00",)"
              R"j("content":"created /ws:default (claude/work)","raw":{"id":"00000000-0000-4000-8000-000000000001",)j"
              R"("type":"session.created"},"metadata":{"event":"session.created","generation":1,"profile":"work",)"
              R"("session_id":"00000000-0000-4000-8000-000000000001","session_kind":"agent","tag":"default",)"
              R"("workspace":"/ws"}})"});
  EXPECT_EQ(poll(s), V{});
  put(running(kSecond, "shell"));
  auto lines = poll(s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"j("content":"created /ws:default (shell)")j"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("session_kind":"shell")"), std::string::npos);
}

TEST_F(Stream, EndsAreReportedOnceThenTheState) {
  // Listed newest first: kFirst, kSecond, kThird.
  auto at = [](const Uuid& id, uint64_t created) {
    SessionRecord r = running(id);
    r.created_at_ms = created;
    return r;
  };
  // Creation times run against the ids, so newest first gives kFirst, kSecond, kThird.
  put(at(kFirst, 3000));
  put(at(kSecond, 2000));
  put(at(kThird, 1000));
  auto s = stream();

  SessionRecord code = at(kFirst, 3000);
  code.phase = Phase::exited;
  code.exit = ended(3, {}, false, kNow - 1000);
  put(code);
  SessionRecord signal = at(kSecond, 2000);
  signal.phase = Phase::exited;
  signal.exit = ended({}, 9, false, kNow - 1000);
  put(signal);
  // This end has no exit details. Its event therefore takes the clock's time, a null exit and the
  // reason "killed".
  SessionRecord failed = at(kThird, 1000);
  failed.phase = Phase::failed;
  put(failed);
  auto lines = poll(s);
  // Each session's end is followed directly by its own state, rather than all ends coming before
  // all states.
  ASSERT_EQ(names(lines), (V{"session.exited 1", "agent.state 1", "session.exited 2", "agent.state 2",
                             "session.exited 3", "agent.state 3"}));
  EXPECT_EQ(lines[0],
            R"({"kind":"status","engine":"claude","sequence":0,"timestamp":"2023-11-14T22:13:19+00:00",)"
            R"j("content":"exited (exit)","raw":{"exit":{"code":3,"exited_at_ms":1699999999000,"oom_killed":false,)j"
            R"("signal":null},"id":"00000000-0000-4000-8000-000000000001","type":"session.exited"},)"
            R"("metadata":{"event":"session.exited","exit_code":3,"generation":1,"reason":"exit",)"
            R"("session_id":"00000000-0000-4000-8000-000000000001","tag":"default","workspace":"/ws"}})");
  // The state line carries the time of the poll, one second after the exit time used by the line
  // before it.
  EXPECT_NE(lines[1].find(R"("sequence":1,"timestamp":"2023-11-14T22:13:20+00:00","content":"exited")"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(R"j("content":"exited (signal)")j"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("exit":{"code":null,"exited_at_ms":1699999999000,"oom_killed":false,"signal":9})"),
            std::string::npos);
  // An end by signal leaves the exit_code key out of the metadata, although the raw part keeps
  // "code":null.
  EXPECT_EQ(lines[2].find("exit_code"), std::string::npos);
  EXPECT_NE(
      lines[4].find(R"j("timestamp":"2023-11-14T22:13:20+00:00","content":"exited (killed)","raw":{"exit":null,)j"),
      std::string::npos)
      << lines[4];
  EXPECT_NE(lines[5].find(R"("sequence":5,)"), std::string::npos);
  EXPECT_NE(lines[5].find(R"("content":"error")"), std::string::npos);
  EXPECT_EQ(poll(s), V{});  // never again
}

TEST_F(Stream, MemoryKillIsAnErrorEventFirst) {
  put(running(kFirst));
  auto s = stream();
  SessionRecord r = running(kFirst);
  r.phase = Phase::exited;
  // Signal 9 together with the memory flag gives the reason "killed"; the same signal without the
  // flag gives "signal" in the test above.
  r.exit = ended({}, 9, true, kNow);
  put(r);
  auto lines = poll(s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"kind":"error","engine":"claude","sequence":0,"timestamp":"2023-11-14T22:13:20+00:00",)"
            R"("error":"workload killed: cgroup memory limit","raw":{"id":"00000000-0000-4000-8000-000000000001",)"
            R"("type":"session.oom"},"metadata":{"event":"session.oom","generation":1,"resource":"memory",)"
            R"("session_id":"00000000-0000-4000-8000-000000000001","tag":"default","workspace":"/ws"}})");
  EXPECT_NE(lines[1].find(R"j("content":"exited (killed)")j"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("content":"oom")"), std::string::npos);
}

TEST_F(Stream, DeletionsComeFirstInIdOrder) {
  // Records are written and removed with kSecond before kFirst, so the expected order can come
  // only from sorting by id.
  put(running(kSecond));
  put(running(kFirst));
  auto s = stream();
  remove(kSecond);
  remove(kFirst);
  put(running(kThird));
  auto lines = poll(s);
  EXPECT_EQ(names(lines), (V{"session.deleted 1", "session.deleted 2", "session.created 3"}));
  // The record is gone by now, so tag and workspace come from what the stream remembered, and the
  // time is the clock's.
  EXPECT_EQ(lines[0], R"({"kind":"status","engine":"claude","sequence":0,"timestamp":"2023-11-14T22:13:20+00:00",)"
                      R"("content":"deleted /ws:default","raw":{"id":"00000000-0000-4000-8000-000000000001",)"
                      R"("type":"session.deleted"},"metadata":{"event":"session.deleted","generation":1,)"
                      R"("session_id":"00000000-0000-4000-8000-000000000001","tag":"default","workspace":"/ws"}})");
}

TEST_F(Stream, FinishedWhenFirstSeenGetsItsEndButNoState) {
  auto s = stream();
  SessionRecord r = running(kFirst);
  r.phase = Phase::exited;
  r.exit = ended({}, {}, true, kNow);
  put(r);
  // No agent.state follows, since a session seen for the first time has no earlier status to
  // differ from.
  EXPECT_EQ(names(poll(s)), (V{"session.created 1", "session.oom 1", "session.exited 1"}));
  EXPECT_EQ(poll(s), V{});
}

TEST_F(Stream, WorkspaceFilterFollowsRenames) {
  put(running(kFirst));
  auto s = stream(false, std::string("/ws"));
  SessionRecord moved = running(kFirst);
  moved.workspace = "/elsewhere";
  put(moved);
  // The record still exists, but leaving the filtered workspace counts as a deletion. Moving back
  // counts as a creation, with the original creation time.
  EXPECT_EQ(names(poll(s)), V{"session.deleted 1"});
  EXPECT_EQ(poll(s), V{});
  put(running(kFirst));
  auto lines = poll(s);
  EXPECT_EQ(names(lines), V{"session.created 1"});
  EXPECT_NE(lines[0].find(R"("timestamp":"1970-01-01T00:00:01+00:00")"), std::string::npos);
  // The workspace matches here; the session is left out because the stream was started without
  // shell sessions.
  put(running(kSecond, "shell"));
  EXPECT_EQ(poll(s), V{});
}

TEST_F(Stream, FailuresEndThePoll) {
  put(running(kFirst));
  auto s = stream(true);
  // Two new sessions mean at least two events are due, so a single sink call shows that the poll
  // stopped at the first failure.
  put(running(kSecond));
  put(running(kThird));
  int calls = 0;
  auto st = s.poll([&](const UnifiedEvent&) -> Status {
    ++calls;
    return Error::os(EPIPE);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_os(EPIPE));
  EXPECT_EQ(calls, 1);  // the rest of the poll is dropped

  // A plain file among the session directories makes the listing fail. The sink accepts
  // everything, so the error can come only from there.
  test::write_file(paths_.state_dir + "/sessions/stray", "");
  auto listing = s.poll([](const UnifiedEvent&) { return ok(); });
  ASSERT_FALSE(listing);
  EXPECT_NE(listing.error().to_string().find("is not a directory"), std::string::npos);
}

}  // namespace
}  // namespace vorsa::watch
