/*
 * Checks where read_entered_lines gets a session's lines: from the worker listening on the
 * session's socket, or, when it gives no usable answer, from the file in the session's state
 * directory. The tests plant a file, put a FakeWorker on the socket, or both, and then run the
 * query. Three outcomes are kept apart: the lines, an empty optional when there are none, and an
 * error when the file does not decode.
 */
#include "lib/protocol/entered_lines_query.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "support/fake_worker.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;
using test::FakeWorker;

class EnteredLinesQuery : public ::testing::Test {
 protected:
  // The engine decides whether the query looks at all: "claude" has entered lines, while a test
  // below sets "shell" and gets none.
  void SetUp() override {
    paths_ = Paths::discover().value();
    record_.id = Uuid::new_v4();
    record_.engine = "claude";
    record_.socket_path = paths_.socket(record_.id);
    ASSERT_TRUE(ensure_private_dir(paths_.state_session(record_.id)));
  }
  // A worker that answers is waited for as long as a loaded machine needs.
  Result<std::optional<EnteredLines>> query(std::chrono::milliseconds timeout = 30s, bool* answered = nullptr) {
    return read_entered_lines(paths_, record_, timeout, answered);
  }
  // What the worker wrote while the session ran.
  void leave_file(const EnteredLines& lines) {
    ASSERT_TRUE(atomic_write_json_value(entered_lines_path(paths_.state_session(record_.id)), lines.to_json_value()));
  }

  // Declared first, so it is built before the other members and destroyed after them.
  test::Sandbox sandbox_;
  Paths paths_;
  SessionRecord record_;
};

TEST_F(EnteredLinesQuery, TheLiveWorkersAnswerComesFirst) {
  EnteredLines live = EnteredLines::create();
  live.add("asked of the worker", 1000);
  // Differs from the live lines in content and completeness, so an answer taken from the file
  // could not pass for the worker's.
  EnteredLines stale = EnteredLines::create();
  stale.mark_incomplete();
  leave_file(stale);
  FakeWorker worker(record_.socket_path, [&](const FakeWorker::Exchange& e) {
    EXPECT_EQ(e.request.op, Operation(op::EnteredLines{}));
    return FakeWorker::Answer::success(live.to_json_value());
  });
  bool answered = false;
  auto got = query(30s, &answered);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, live);
  EXPECT_TRUE(answered);
}

TEST_F(EnteredLinesQuery, AWorkerThatDoesNotAnswerLeavesItToTheFile) {
  struct Case {
    const char* name;
    FakeWorker::Answer answer;
    std::chrono::milliseconds timeout = 30s;
  } cases[] = {
      // An older worker closes a request it cannot decode without answering.
      {"refused", FakeWorker::Answer::silence()},
      {"stopped", FakeWorker::Answer::success(nlohmann::json::object()).after(30s), 200ms},
      {"failing", FakeWorker::Answer::refusal("worker lock poisoned")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(entered_lines_path(paths_.state_session(record_.id)).c_str());
    FakeWorker worker(record_.socket_path, [&](const FakeWorker::Exchange&) { return c.answer; });
    // Starts as true, so the check below shows that the query itself cleared it.
    bool answered = true;
    auto none = query(c.timeout, &answered);
    ASSERT_TRUE(none) << none.error().to_string();
    // With neither an answer nor a file the query still succeeds, with an empty optional.
    EXPECT_FALSE(*none);
    EXPECT_FALSE(answered);
    EnteredLines written = EnteredLines::create();
    written.add("written before", 1000);
    written.mark_incomplete();
    leave_file(written);
    auto got = query(c.timeout);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, written);
  }
  // No worker listens any more.
  auto got = query();
  // The last case's file is still there, as only the start of a round removes it.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->entered("written before"), Entered::yes);
}

TEST_F(EnteredLinesQuery, ASessionOfAnEngineWithoutTranscriptsHasNone) {
  record_.engine = "shell";
  leave_file(EnteredLines::create());
  FakeWorker worker(record_.socket_path, [](const FakeWorker::Exchange&) {
    ADD_FAILURE() << "asked";
    return FakeWorker::Answer::silence();
  });
  auto got = query();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(worker.exchanges().empty());
}

TEST_F(EnteredLinesQuery, AFileThatDoesNotReadIsAnError) {
  const std::string path = entered_lines_path(paths_.state_session(record_.id));
  // The text is 17 characters long, so the missing field is reported at its closing brace, column
  // 17.
  ASSERT_TRUE(atomic_write_bytes(path, "{\"complete\":true}"));
  auto got = query();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            cat("read entered lines ", path, ": decode entered lines: missing field `hashes` at line 1 column 17"));
}

}  // namespace
}  // namespace vorsa
