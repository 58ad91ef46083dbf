// What a capture reads of a session, on crafted records: the worker's
// answer while it can be asked, the files it left once it cannot. A
// FakeWorker on the record's socket plays the worker; this test process, a
// live worker (no identity file contradicts it), or a reaped child's pid, a
// gone one.
#include "api/read/session_capture.hpp"
#include "lib/protocol/live_capture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_worker.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

using test::FakeWorker;

class SessionCapture : public test::PlacedSessionsTest {
 protected:
  // A session whose worker left a history and a plain screen behind.
  SessionRecord with_files(Phase phase, std::optional<uint32_t> worker_pid, const std::string& tag) {
    SessionRecord r = add(phase, worker_pid, tag);
    test::write_file(r.history_path, "0123456789");
    test::write_file(paths_.screen_txt(r.id), "last screen\n");
    return r;
  }

  std::string captured(const SessionRecord& r, const CaptureRequest& request) {
    auto got = capture_session(paths_, r, request);
    return got ? *got : "error: " + got.error().to_string();
  }
};

// Answers every capture with its request's form, and the bytes asked for.
FakeWorker::Answer live_answer(const FakeWorker::Exchange& e) {
  std::string data;
  if (const auto* c = std::get_if<op::Capture>(&e.request.op)) {
    data = "live history " + (c->max_bytes ? std::to_string(*c->max_bytes) : std::string("whole"));
  } else if (const auto* s = std::get_if<op::CaptureScreen>(&e.request.op)) {
    data = s->plain ? "live plain screen" : "\x1b[Hlive screen";
  }
  return FakeWorker::Answer::success({{"bytes", data.size()}}, data);
}

TEST_F(SessionCapture, AWorkerThatAnswersIsAskedAndItsFilesNeverStandIn) {
  const SessionRecord r = with_files(Phase::running, self(), "live");
  FakeWorker worker(r.socket_path, live_answer);
  EXPECT_EQ(captured(r, {.screen = false, .plain = false, .bytes = 4}), "live history 4");
  EXPECT_EQ(captured(r, {.screen = false, .plain = false, .bytes = std::nullopt}), "live history whole");
  EXPECT_EQ(captured(r, {.screen = true, .plain = false, .bytes = std::nullopt}), "\x1b[Hlive screen");
  EXPECT_EQ(captured(r, {.screen = true, .plain = true, .bytes = std::nullopt}), "live plain screen");
  auto whole = capture_live_history(r);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(*whole, "live history whole");
  EXPECT_EQ(worker.exchanges().size(), 5u);
}

// When the exchange fails, the persisted history stands in only once no
// worker can still be writing it: the session has finished or its worker
// is gone. The screen's escape-sequence form is never stored.
TEST_F(SessionCapture, OnlyWhatNoWorkerCanStillChangeIsReadFromItsFiles) {
  enum class Worker { self, gone };
  // A worker that answers the request but sends no data after it.
  const auto no_data = [](const FakeWorker::Exchange&) { return FakeWorker::Answer::success({{"bytes", 0}}); };
  const CaptureRequest tail{.screen = false, .plain = false, .bytes = 4};
  const CaptureRequest screen{.screen = true, .plain = false, .bytes = std::nullopt};
  const CaptureRequest plain{.screen = true, .plain = true, .bytes = std::nullopt};
  const std::string stale =
      "error: capture RPC failed while the worker process is still alive; refusing to return potentially stale "
      "persisted history: missing capture data";
  struct Case {
    const char* name;
    Phase phase;
    Worker worker;
    bool files;
    CaptureRequest request;
    std::string want;  // {id} stands for the session's id
  } cases[] = {
      {"finished, worker gone", Phase::exited, Worker::gone, true, tail, "6789"},
      {"finished, worker ending", Phase::exited, Worker::self, true, tail, "6789"},
      {"broken: live, worker gone", Phase::running, Worker::gone, true, tail, "6789"},
      {"live worker", Phase::running, Worker::self, true, tail, stale},
      {"starting worker", Phase::starting, Worker::self, true, tail, stale},
      {"no history left", Phase::exited, Worker::gone, false, tail, ""},
      {"plain screen of a finished session", Phase::exited, Worker::gone, true, plain, "last screen\n"},
      {"plain screen of a live one", Phase::running, Worker::self, true, plain, "last screen\n"},
      {"plain screen never stored", Phase::running, Worker::self, false, plain,
       "error: worker unavailable and persisted screen.txt cannot be read: No such file or directory (os error 2)"},
      {"screen of a finished session", Phase::exited, Worker::gone, true, screen,
       "error: session {id} has already exited (see `vo status {id}` for details); run `vo kill {id}` to remove it"},
      {"screen of a live one", Phase::running, Worker::self, true, screen,
       "error: worker unavailable: missing capture data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionRecord r = c.files ? with_files(c.phase, c.worker == Worker::self ? self() : test::gone_pid(), c.name)
                                    : add(c.phase, c.worker == Worker::self ? self() : test::gone_pid(), c.name);
    FakeWorker worker(r.socket_path, no_data);
    std::string want = c.want;
    for (size_t at; (at = want.find("{id}")) != std::string::npos;) want.replace(at, 4, r.id.to_string());
    EXPECT_EQ(captured(r, c.request), want);
    EXPECT_EQ(worker.exchanges().size(), 1u);
  }
}

// The whole live history has no stand-in: a worker that cannot be asked
// is an error, whatever its files hold.
TEST_F(SessionCapture, TheLiveHistoryIsAskedOfTheWorkerOnly) {
  const SessionRecord r = with_files(Phase::exited, test::gone_pid(), "finished");
  EXPECT_FALSE(capture_live_history(r));
  FakeWorker worker(r.socket_path, [](const FakeWorker::Exchange&) { return FakeWorker::Answer::silence(); });
  EXPECT_FALSE(capture_live_history(r));
  EXPECT_EQ(worker.exchanges().size(), 1u);
}

}  // namespace
}  // namespace vorsa
