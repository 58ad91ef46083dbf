// The traces removed sessions leave: kept per log place for as long as a
// session there may need them, bounded, holding the lines entered and
// nothing of the output, never read from a writer's temporary.
#include "lib/session/session_trace.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/base/path.hpp"
#include "lib/session/log_engines.hpp"
#include "lib/session/timing.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

namespace fs = std::filesystem;

class Traces : public ::testing::Test {
 protected:
  // A claude session in `cwd`, its record in the registry.
  SessionRecord agent(const std::string& cwd, std::vector<std::string> command = {"claude"},
                      Phase phase = Phase::exited) {
    SessionRecord r = test::placed_record(paths_, cwd, "t", phase, now_ms() - 1000, test::gone_pid());
    r.engine = "claude";
    r.cwd = cwd;
    r.command = std::move(command);
    test::write_placed_record(paths_, r);
    return r;
  }
  LogPlace place(const std::string& cwd) const { return *log_place("claude", cwd, {}); }

  test::Sandbox sandbox_;
  Paths paths_ = Paths::discover().value();
};

// /w/a.b and /w/a-b log into one directory: the removed session's trace is
// kept for the other, with its entered lines and its command line's, and
// without anything of its output.
TEST_F(Traces, AreKeptForEverySessionOfTheSameLogPlace) {
  const std::string dot = sandbox_.path("w/a.b");
  const std::string dash = sandbox_.path("w/a-b");
  ASSERT_EQ(place(dot), place(dash));
  const SessionRecord gone = agent(dot, {"claude", "a prompt\non two lines"});
  agent(dash);
  EnteredLines entered = EnteredLines::create();
  entered.add("a line typed", 1000);
  test::write_file(entered_lines_path(paths_.state_session(gone.id)), entered.to_json_value().dump(2) + "\n");

  keep_session_trace(paths_, paths_.state_session(gone.id));
  const std::vector<SessionTrace> traces = read_session_traces(paths_, place(dash));
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].id, gone.id);
  ASSERT_TRUE(traces[0].entered);
  for (const char* line : {"a line typed", "a prompt", "on two lines"}) {
    EXPECT_EQ(traces[0].entered->entered(line), Entered::yes) << line;
  }
  EXPECT_EQ(traces[0].entered->entered("never typed"), Entered::no);
  const std::string text =
      read_text_file(path_join(place_traces_dir(paths_, place(dash)), gone.id.to_string() + ".json")).value();
  EXPECT_EQ(text.find("output"), std::string::npos) << text;
  EXPECT_TRUE(read_session_traces(paths_, place(sandbox_.path("elsewhere"))).empty());
}

// A writer's temporary is never read as a trace, and `collect` takes it
// once its writer is gone; a place keeps at most kMaxPlaceTraces, and
// every trace a live session overlapped. What the bound drops is named by
// the place's window of dropped traces.
TEST_F(Traces, AreBoundedAndNeverReadFromATemporary) {
  for (const Phase holder : {Phase::running, Phase::exited}) {
    SCOPED_TRACE(holder == Phase::running ? "a live session overlapped them" : "only an ended one did");
    fs::remove_all(paths_.state_dir);
    const std::string cwd = sandbox_.path("repo");
    agent(cwd, {"claude"}, holder);  // a session that needs them all
    const std::string dir = place_traces_dir(paths_, place(cwd));
    uint64_t first_end = 0;
    for (size_t i = 0; i < kMaxPlaceTraces + 6; ++i) {
      const SessionRecord r = agent(cwd);
      keep_session_trace(paths_, paths_.state_session(r.id));
      if (i == 0) first_end = read_session_traces(paths_, place(cwd)).at(0).ended_at_ms;
    }
    const size_t kept = holder == Phase::running ? kMaxPlaceTraces + 6 : kMaxPlaceTraces;
    EXPECT_EQ(read_session_traces(paths_, place(cwd)).size(), kept);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".json") ++files;
    EXPECT_EQ(files, kept);
    const auto dropped = dropped_traces(paths_, place(cwd));
    EXPECT_EQ(dropped.has_value(), holder == Phase::exited);
    if (dropped) {
      EXPECT_LE(dropped->from_ms, dropped->to_ms);
      EXPECT_GE(dropped->to_ms, first_end);
    }
  }

  const std::string cwd = sandbox_.path("repo");
  const std::string dir = place_traces_dir(paths_, place(cwd));
  const SessionTrace one = read_session_traces(paths_, place(cwd)).front();
  const std::string name = one.id.to_string() + ".json";
  const std::string content = read_text_file(path_join(dir, name)).value();
  fs::remove(path_join(dir, name));
  const std::string temporary = test::place_temporary(dir, name, test::gone_pid());
  test::write_file(temporary, content);
  const auto traces = read_session_traces(paths_, place(cwd));
  EXPECT_EQ(traces.size(), kMaxPlaceTraces - 1);
  for (const SessionTrace& t : traces) EXPECT_NE(t.id, one.id);
  EXPECT_EQ(collect_trace_temporaries(paths_), 1u);
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
}  // namespace vorsa
