/*
 * Runs whole sessions from start to final record and checks what they leave behind. Most tests
 * build a SessionHarness around a shell command, subscribe to its output hub, let the workload
 * start with go(), and wait for the session's exit before reading the record on disk. Subscribing
 * comes before go(), so that no output is missed, and a script's "ready" line tells when its traps
 * or terminal settings are in force. Other tests leave out the service threads and feed
 * run_lifecycle through a channel of their own, to choose its events. Failures of record and
 * history writes are switched on and off while a session runs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "hub_fixture.hpp"
#include "lib/history/history_format.hpp"
#include "lib/sys/proc.hpp"
#include "session_harness.hpp"
#include "support/cgroup_fixture.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;

// Joins neighbouring records of one phase, since a record may be written several times within a
// phase: exiting, exiting, exited becomes exiting, exited. A return to an earlier phase would
// still show.
std::vector<Phase> phases_of(const std::vector<SessionRecord>& records) {
  std::vector<Phase> out;
  for (const auto& r : records) {
    if (out.empty() || out.back() != r.phase) out.push_back(r.phase);
  }
  return out;
}

// Looks below the test process itself. If the process list cannot be read the answer is false, so
// a failed look does not pass for a clean end.
bool no_descendants() {
  auto pids = descendant_pids(static_cast<uint32_t>(getpid()));
  return pids && pids->empty();
}

// Data events until the final one; the final event is returned apart.
std::string collect(OutputReceiver& r, std::optional<OutputEvent>& final_event) {
  // Stops at the final event, or when recv_for yields nothing within 30 seconds. In the second
  // case `final_event` stays empty, so the caller must check it before use.
  std::string data;
  while (auto e = r.recv_for(30s)) {
    if (auto* d = std::get_if<OutputEvent::Data>(&e->value)) data += d->bytes;
    if (e->final()) {
      final_event = std::move(e);
      break;
    }
  }
  return data;
}

TEST(Lifecycle, EachWayOfEndingRecordsItsExitAndLeavesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::optional<int32_t> code;
    std::optional<int32_t> signal;
  } cases[] = {
      {"exit code", {"/bin/sh", "-c", "echo hello; exit 3"}, 3, std::nullopt},
      {"killed by a signal", {"/bin/sh", "-c", "echo hello; kill -KILL $$"}, std::nullopt, SIGKILL},
      // The orphan ignores the hang-up and keeps the terminal open a while:
      // `exiting` comes at once, the final record only once it has gone.
      {"orphan holding the terminal",
       {"/bin/sh", "-c", "(trap '' HUP; sleep 1; echo late) & echo hello; exit 0"},
       0,
       std::nullopt},
      // The terminal closes first (its hang-up ignored); the exit status
      // comes later.
      {"terminal closed before the exit",
       {"/bin/sh", "-c", "trap '' HUP; echo hello; exec </dev/null >/dev/null 2>&1; sleep 0.3; exit 2"},
       2,
       std::nullopt},
      // The orphan lets go of the terminal but lives on: the session waits
      // for the containment to be empty.
      {"orphan off the terminal",
       {"/bin/sh", "-c", "(trap '' HUP; exec sleep 1) </dev/null >/dev/null 2>&1 & echo hello; exit 0"},
       0,
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(c.command);
    h.go();
    // The session's own result is 0 in every case here, even when the workload exits with 3 or is
    // killed; how the workload ended is found only in the record.
    ASSERT_EQ(h.wait_exit(), 0);
    SessionRecord r = h.on_disk();
    EXPECT_EQ(r.phase, Phase::exited);
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->code, c.code);
    EXPECT_EQ(r.exit->signal, c.signal);
    EXPECT_FALSE(r.exit->oom_killed);
    // The harness's copy of the record dates from before the run, which gives a lower bound for
    // the exit time.
    EXPECT_GE(r.exit->exited_at_ms, h.record.created_at_ms);
    EXPECT_EQ(r.containment_empty, true);
    EXPECT_FALSE(r.error);
    // The order matters as well as the phases: `exiting` must be on disk before the final record.
    EXPECT_EQ(phases_of(h.written()), (std::vector<Phase>{Phase::exiting, Phase::exited}));
    EXPECT_TRUE(no_descendants());
    // The socket and the session's runtime directory go away with the session, while the history
    // and the screen text checked below outlast it.
    EXPECT_FALSE(std::filesystem::exists(h.record.socket_path));
    EXPECT_FALSE(std::filesystem::exists(h.paths.runtime_session(h.record.id)));
    EXPECT_FALSE(h.ending_before_final_record.load());
    EXPECT_TRUE(h.runtime->session_ending.load());
    auto history = read_text_file(h.record.history_path);  // the legacy log holds the tail
    ASSERT_TRUE(history);
    EXPECT_NE(history->find("hello"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(h.paths.screen_txt(h.record.id)));
  }
}

TEST(Lifecycle, OutputReachesHistoryScreenAndSubscribersInOrder) {
  // Ten writes of 30 lines: never more events than a subscriber's queue
  // holds, so it cannot fall behind however late this thread gets to run.
  SessionHarness h({"/bin/sh", "-c",
                    R"(i=0; while [ $i -lt 300 ]; do
                         s=; j=0; while [ $j -lt 30 ]; do s="${s}line$i\n"; i=$((i+1)); j=$((j+1)); done
                         printf "$s"
                       done; exit 5)"});
  // The subscription is made before the workload may run, so the stream it gets starts with the
  // first byte and can be compared whole.
  auto sub = h.runtime->hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(sub);
  h.go();
  std::optional<OutputEvent> final_event;
  std::string seen = collect(sub->receiver, final_event);
  ASSERT_EQ(h.wait_exit(), 0);
  ASSERT_TRUE(final_event);
  auto* exit = std::get_if<OutputEvent::Exit>(&final_event->value);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->info.code, 5);
  // The exit told to subscribers and the one on disk must be the same, not merely share a code.
  EXPECT_EQ(exit->info, *h.on_disk().exit);
  // The subscriber saw exactly the stream the history kept.
  EXPECT_EQ(seen, *h.runtime->hub->snapshot(std::nullopt));
  EXPECT_EQ(seen, *read_text_file(h.record.history_path));
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "line" + std::to_string(i) + "\r\n";
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(*read_text_file(h.paths.screen_txt(h.record.id)), *h.runtime->hub->screen_contents());
}

TEST(Lifecycle, OutputMovesTheRecordedActivity) {
  SessionHarness h({"/bin/sh", "-c", "stty -echo; echo hi; read x; exit 0"});
  auto sub = h.runtime->hub->subscribe(false, std::nullopt);
  h.go();
  std::string seen;
  ASSERT_TRUE(test::wait_for_output(sub->receiver, seen, "hi"));
  // The record is written some time after the output has reached subscribers, so it has to be
  // polled for.
  ASSERT_TRUE(test::wait_until([&] { return h.on_disk().last_activity_ms.has_value(); }));
  SessionRecord r = h.on_disk();
  EXPECT_EQ(r.phase, Phase::running);
  // The two can be compared for equality because the workload is now blocked in `read` and prints
  // nothing more that would move the time.
  EXPECT_EQ(*r.last_activity_ms, h.runtime->last_output_ms.load());
  EXPECT_GE(*r.last_activity_ms, h.record.created_at_ms);
  // The newline completes the script's `read`, and it exits with 0.
  ASSERT_TRUE(h.runtime->send("\n"));
  ASSERT_EQ(h.wait_exit(), 0);
}

TEST(Lifecycle, SlowSubscriberIsDroppedWhileOthersAndTheReaderGoOn) {
  // The history keeps the stream's last 16 MiB, for the comparison at the end.
  SessionHarness h(
      {"/bin/sh", "-c",
       "stty -echo; echo ready; while read l; do head -c 1100000 /dev/zero; echo \"got $l\"; done; exit 0"},
      {.history_bytes = kMaxHistoryBytes});
  // Both subscribe alike; the slow one is simply not read until all the rounds are over.
  auto slow = h.runtime->hub->subscribe(false, std::nullopt);
  auto fast = h.runtime->hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(slow && fast);
  h.go();
  std::string seen;
  // Once "ready" is seen, echo is already off, so the lines sent below do not come back in the
  // stream.
  ASSERT_TRUE(test::wait_for_output(fast->receiver, seen, "ready"));
  // Every round trip is more than a mebibyte of output, so the slow
  // client's 32 places of joined output run out while the fast one keeps up.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(h.runtime->send("m" + std::to_string(i) + "\n"));
    // Waiting for the line end too means the round's last bytes have been taken, so the fast
    // client enters the next round with its queue drained.
    ASSERT_TRUE(test::wait_for_output(fast->receiver, seen, "got m" + std::to_string(i) + "\r\n"));
  }
  std::vector<OutputEvent> slow_events;
  while (auto e = slow->receiver.recv_for(5s)) {
    bool last = e->final();
    slow_events.push_back(std::move(*e));
    if (last) break;
  }
  ASSERT_FALSE(slow_events.empty());
  // At most the 32 queued places and the final error event that follows them.
  EXPECT_LE(slow_events.size(), 33u);
  auto* err = std::get_if<OutputEvent::Error>(&slow_events.back().value);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message, "attached client fell behind live output; reattach for a fresh snapshot");
  // The dropped client no longer counts; the fast one still does.
  EXPECT_EQ(h.runtime->hub->subscriber_count(), 1u);
  ASSERT_TRUE(h.runtime->send("\x04"));  // end of input: the workload leaves
  std::optional<OutputEvent> final_event;
  seen += collect(fast->receiver, final_event);
  ASSERT_EQ(h.wait_exit(), 0);
  EXPECT_EQ(h.on_disk().exit->code, 0);
  // The fast client saw the whole stream: the history's tail is its end.
  const SharedBytes kept = *h.runtime->hub->snapshot(std::nullopt);
  // Forty rounds of 1,100,000 bytes make 44,000,000, well over the 16,777,216 the history may
  // hold, so it must be full to its bound.
  ASSERT_EQ(kept.size(), kMaxHistoryBytes);
  EXPECT_TRUE(seen.ends_with(kept.view()));
}

TEST(Lifecycle, KillWithGraceEscalatesToSigkill) {
  // A signal ignored by the shell is ignored by the sleeps it starts as well, so SIGTERM ends
  // nothing here.
  SessionHarness h({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
  auto sub = h.runtime->hub->subscribe(false, std::nullopt);
  h.go();
  std::string seen;
  ASSERT_TRUE(test::wait_for_output(sub->receiver, seen, "ready"));
  // One millisecond above the limit. The limit itself is accepted further down.
  auto too_long = h.runtime->kill(SIGTERM, 30001);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "kill grace exceeds maximum of 30000 ms");
  // The 200 ms of grace run out with the shell still looping, and SIGKILL must follow.
  ASSERT_TRUE(h.runtime->kill(SIGTERM, 200));
  ASSERT_EQ(h.wait_exit(), 0);
  auto r = h.on_disk();
  EXPECT_EQ(r.exit->signal, SIGKILL);  // the shell ignored SIGTERM
  EXPECT_EQ(r.containment_empty, true);
  EXPECT_TRUE(no_descendants());
  // Nothing left: a kill succeeds at once, and input is refused.
  EXPECT_TRUE(h.runtime->kill(SIGTERM, 30000));
  auto refused = h.runtime->send("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "workload has exited");
}

TEST(Lifecycle, ACgroupSessionJoinsItsScopeAndEndsWithTheScopeRemoved) {
  // The test needs a cgroup it may manage; where there is none it is skipped, with the reason
  // shown.
  if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  test::TestScope scope;
  Cgroup cgroup(scope.roots, scope.dir, scope.identity, std::nullopt, 0);
  // The workload is a member before its program runs: its first command
  // already sees the scope.
  SessionHarness h({"/bin/sh", "-c", "trap '' TERM; cat /proc/self/cgroup; echo ready; while :; do sleep 0.05; done"},
                   {.cgroup = cgroup});
  auto sub = h.runtime->hub->subscribe(false, std::nullopt);
  h.go();
  std::string seen;
  ASSERT_TRUE(test::wait_for_output(sub->receiver, seen, "ready"));
  // The script reads its own membership before it prints "ready", so `seen` already holds the
  // scope's name.
  EXPECT_NE(seen.find("vorsa-workload-" + scope.id.to_string() + ".scope"), std::string::npos) << seen;
  // An unknown state is turned into false, so it fails the check just as an empty cgroup would.
  EXPECT_EQ(h.runtime->workload_populated().value_or(false), true);
  ASSERT_TRUE(h.runtime->kill(SIGTERM, 200));  // escalates through the cgroup
  ASSERT_EQ(h.wait_exit(), 0);
  auto r = h.on_disk();
  EXPECT_EQ(r.phase, Phase::exited);
  EXPECT_EQ(r.exit->signal, SIGKILL);
  // The SIGKILL came from the escalation and must not be put down to the kernel running out of
  // memory.
  EXPECT_FALSE(r.exit->oom_killed);
  EXPECT_EQ(r.containment_empty, true);
  EXPECT_FALSE(std::filesystem::exists(scope.dir));  // removed at the end
  EXPECT_FALSE(h.runtime->cgroup());
}

TEST(Lifecycle, TerminationSignalEndsTheSessionWithTheWorkloadsOwnExit) {
  {
    SessionHarness h({"/bin/sh", "-c", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done"});
    const int signals[] = {SIGTERM};
    // The handler must be in place before the raise below; the default action of SIGTERM would end
    // the test process.
    ASSERT_TRUE(h.termination->install(signals, "install signal handler"));
    auto sub = h.runtime->hub->subscribe(false, std::nullopt);
    h.go();
    std::string seen;
    ASSERT_TRUE(test::wait_for_output(sub->receiver, seen, "ready"));
    // The signal goes to this process, which stands in for the worker, and not to the workload.
    // The session has to pass it on.
    raise(SIGTERM);
    ASSERT_EQ(h.wait_exit(), 0);
    auto r = h.on_disk();
    EXPECT_EQ(r.phase, Phase::exited);
    // Seven comes from the shell's TERM trap, so the workload got the signal and was given time to
    // leave by itself.
    EXPECT_EQ(r.exit->code, 7);
    EXPECT_TRUE(no_descendants());
  }
}

TEST(Lifecycle, FailingRecordWritesAreRetriedAndReportedAndTheSessionStillEnds) {
  SessionHarness h({"/bin/sh", "-c", "read x; exit 4"});
  h.go();
  // A failed write leaves the record in memory as it was and shows in status.
  h.fail_writes = true;
  // The state is a valid one, so the write is the only thing that can fail.
  auto failed = h.runtime->report_state("working");
  ASSERT_FALSE(failed);
  EXPECT_EQ(h.runtime->record().reported_state, std::nullopt);
  EXPECT_EQ(h.runtime->last_record_persistence_error(), failed.error().to_string());
  // Writes still fail here, yet the error is about the name: a state is checked before any write
  // is tried. Case counts, so "Working" is not "working".
  auto bad = h.runtime->report_state("Working");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "invalid reported state \"Working\"; expected one of [\"idle\", \"waiting\", \"working\"]");
  // The workload ends while session.json cannot be written: the final
  // record waits in its retry loop, reported through status.
  ASSERT_TRUE(h.runtime->send("go\n"));
  // The exit is already known in memory while the record on disk cannot yet follow.
  ASSERT_TRUE(test::wait_until([&] { return h.runtime->workload_running() == false; }));
  EXPECT_TRUE(h.runtime->last_record_persistence_error());
  // The session must not end without its final record, so nothing may come within these 1.5
  // seconds.
  EXPECT_FALSE(h.wait_exit(1500ms));
  h.fail_writes = false;
  ASSERT_EQ(h.wait_exit(), 0);
  // The first write to succeed clears the reported error.
  EXPECT_FALSE(h.runtime->last_record_persistence_error());
  auto r = h.on_disk();
  EXPECT_EQ(r.phase, Phase::exited);
  EXPECT_EQ(r.exit->code, 4);
  EXPECT_EQ(r.containment_empty, true);
}

TEST(Lifecycle, HistoryFailuresShowInStatusAndFailTheSessionOnlyWhenTheLastFlushFails) {
  for (bool recovers : {true, false}) {
    SCOPED_TRACE(recovers ? "disk recovers" : "disk stays broken");
    // Declared before the harness, which keeps a pointer to it, and so destroyed after it.
    test::SwitchableHistoryFs fs;
    SessionHarness h({"/bin/sh", "-c", "stty -echo; echo out; read x; exit 0"}, {.history_fs = &fs});
    auto sub = h.runtime->hub->subscribe(false, std::nullopt);
    // Set only once the harness is built, so the history is opened with a working disk and fails
    // from the first output on.
    fs.failing = true;
    h.go();
    std::string seen;
    ASSERT_TRUE(test::wait_for_output(sub->receiver, seen, "out"));
    // The flush thread keeps failing; status shows why.
    ASSERT_TRUE(test::wait_until([&] { return h.runtime->hub->history_persistence_error().has_value(); }));
    if (recovers) {
      fs.failing = false;
      // The workload is let go only after a flush has succeeded, so the earlier failure is over
      // before the final flush.
      ASSERT_TRUE(test::wait_until([&] { return !h.runtime->hub->history_persistence_error(); }));
    }
    ASSERT_TRUE(h.runtime->send("\n"));
    ASSERT_EQ(h.wait_exit(), 0);
    auto r = h.on_disk();
    EXPECT_EQ(r.exit->code, 0);
    EXPECT_EQ(r.containment_empty, true);
    if (recovers) {
      EXPECT_EQ(r.phase, Phase::exited);
      EXPECT_FALSE(r.error);
    } else {
      // The workload itself ended with 0; the lost history alone makes the session a failed one.
      // Its exit and the empty containment are recorded all the same.
      EXPECT_EQ(r.phase, Phase::failed);
      ASSERT_TRUE(r.error);
      // A search that may match only at position 0 is a test for the prefix; what follows it
      // depends on the failing call.
      EXPECT_EQ(r.error->rfind("persist final history: ", 0), 0u) << *r.error;
    }
    fs.failing = false;
  }
}

// Each failure of the end is kept whole, in the order it happened.
TEST(Lifecycle, TheFailedRecordNamesEveryFailureInOrder) {
  test::SwitchableHistoryFs fs;
  // Without service threads nobody else reads the terminal or waits for the child, so the events
  // sent below are the only ones the lifecycle gets.
  SessionHarness h({"/bin/sh", "-c", "exit 0"}, {.service_threads = false, .history_fs = &fs});
  // Leaves bytes that are not yet on disk, so the final flush has something to write and can fail.
  ASSERT_TRUE(h.runtime->hub->publish("unflushed"));
  fs.failing = true;
  auto [sender, receiver] = make_life_channel();
  // The receiver is moved into the thread, and the lambda is mutable so that it can be moved on
  // into run_lifecycle.
  std::thread lifecycle([&, rx = std::move(receiver)]() mutable { run_lifecycle(h.runtime, std::move(rx)); });
  // The read failure is sent before the exit, and so must stand first in the recorded error. The
  // history failure arises later, when the lifecycle makes its final flush.
  sender.send({LifeEvent::Failed{Error::os(EIO).context("read PTY")}});
  sender.send({LifeEvent::Exited{0, std::nullopt}});
  ASSERT_EQ(h.wait_exit(), 0);
  lifecycle.join();
  fs.failing = false;
  auto r = h.on_disk();
  EXPECT_EQ(r.phase, Phase::failed);
  // The system's wording for EIO is taken from Error itself, so the expected text does not depend
  // on the C library's messages.
  const std::string eio = Error::os(EIO).to_string();
  EXPECT_EQ(r.error, cat("read PTY: ", eio, "; persist final history: publish legacy history tail ",
                         h.record.history_path, ": write history: ", eio));
  EXPECT_EQ(r.containment_empty, true);
  // The slot is shared, so its mutex is held to change it. The lock is declared after the harness
  // and is released before the harness is torn down.
  MutexLock lock(h.slot->mutex);
  h.slot->child.reset();  // reaped by the lifecycle
}

TEST(Lifecycle, AnAbortedOrCancelledStartRunsNoServiceThread) {
  SessionHarness h({"/bin/sh", "-c", "sleep 30"});
  // A bridge of its own takes the request, so no real signal is raised and the harness's bridge
  // stays unused for the second start.
  auto opened = SignalBridge::open("worker termination");
  ASSERT_TRUE(opened);
  std::shared_ptr<SignalBridge> requested = std::move(*opened);
  requested->deliver(SIGTERM);
  // The request is already there when the start begins, so it is refused. An empty descriptor is
  // passed, which leaves the real one for the start below.
  auto cancelled = start_service_threads(h.runtime, h.gate, UniqueFd(), h.slot, requested);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "worker startup cancelled by termination signal");

  auto started = start_service_threads(h.runtime, h.gate, std::move(h.reader_master), h.slot, h.termination);
  ASSERT_TRUE(started);
  // The threads wait at the gate for a verdict. Abort makes them return without doing their work,
  // which is why the joins end although the workload still sleeps.
  release_startup_threads(*h.gate, ThreadStart::State::abort);
  for (auto& t : *started) t.join();
  {
    MutexLock lock(h.slot->mutex);
    EXPECT_TRUE(h.slot->child.has_value());  // the child waiter never took it
  }
  // A wait of zero only looks: the session has not ended, and the record still says running.
  EXPECT_FALSE(h.wait_exit(0ms));
  EXPECT_EQ(h.on_disk().phase, Phase::running);
}

TEST(Lifecycle, LostEventsKillTheWorkloadAndFailTheSession) {
  // With TERM and HUP ignored the loop cannot be ended by a polite request, so the lifecycle has
  // to go as far as SIGKILL.
  SessionHarness h({"/bin/sh", "-c", "trap '' TERM HUP; while :; do sleep 0.05; done"}, {.service_threads = false});
  // The sender is moved into a scope that closes at once, which disconnects the channel before a
  // single event has been sent.
  auto [sender, receiver] = make_life_channel();
  { LifeSender gone = std::move(sender); }
  std::thread lifecycle([&, rx = std::move(receiver)]() mutable { run_lifecycle(h.runtime, std::move(rx)); });
  ASSERT_EQ(h.wait_exit(), 0);
  lifecycle.join();
  auto r = h.on_disk();
  EXPECT_EQ(r.phase, Phase::failed);
  EXPECT_EQ(r.error, "workload lifecycle channel disconnected");
  EXPECT_EQ(r.containment_empty, true);
  // An exit is recorded, but with neither code nor signal, since no Exited event arrived to supply
  // them. The lifecycle does not make one up from its own kill.
  ASSERT_TRUE(r.exit);
  EXPECT_FALSE(r.exit->code);
  EXPECT_FALSE(r.exit->signal);
  EXPECT_TRUE(no_descendants());
  MutexLock lock(h.slot->mutex);
  h.slot->child.reset();  // reaped by the lifecycle
}

}  // namespace
}  // namespace vorsa
