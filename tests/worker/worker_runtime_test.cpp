/*
 * Calls a session's WorkerRuntime directly and checks the results from outside it: the window size
 * the kernel holds for the terminal, and the record read back from disk. Three tests switch the
 * service threads off, so their calls on the runtime come from the test's own thread. The input
 * test leaves them on, because it needs the workload's output and its exit; it subscribes first,
 * then calls go(), then waits for the workload to report that it is ready.
 */
#include "worker/worker_runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <vector>

#include "session_harness.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;
using test::SessionHarness;

// Asks the kernel and not the runtime, so a size that was only noted in memory would not pass.
TerminalSize pty_size(const SessionHarness& h) {
  struct winsize ws {};
  EXPECT_EQ(ioctl(h.terminal.get(), TIOCGWINSZ, &ws), 0);
  return TerminalSize{ws.ws_row, ws.ws_col};
}

// Clients a and b keep their own sizes throughout, and each step changes only which of them was
// active last, until the plain resize and the resizes of single clients.
TEST(WorkerRuntime, TerminalSizeFollowsTheMostRecentlyActiveClient) {
  SessionHarness h({"/bin/sh", "-c", "sleep 30"}, {.service_threads = false});
  WorkerRuntime& rt = *h.runtime;
  std::vector<AttachRegistration> registered;  // their output queues stay open
  // ASSERT macros return without a value and cannot be used in this lambda, so a failed attach is
  // recorded and gives 0.
  auto attach = [&](std::optional<TerminalSize> geometry) -> uint64_t {
    auto r = rt.attach(geometry, false, std::nullopt);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return 0;
    registered.push_back(std::move(*r));
    return registered.back().client_id;
  };
  uint64_t a, b, sizeless;
  a = attach(TerminalSize{30, 100});
  EXPECT_EQ(pty_size(h), (TerminalSize{30, 100}));
  b = attach(TerminalSize{40, 120});
  sizeless = attach(std::nullopt);  // never decides the size
  EXPECT_EQ(pty_size(h), (TerminalSize{40, 120}));
  // Input from a makes it the latest again, and its stored 30 by 100 comes back without a new
  // resize.
  rt.note_client_input(a);
  EXPECT_EQ(pty_size(h), (TerminalSize{30, 100}));
  rt.note_client_input(sizeless);
  EXPECT_EQ(pty_size(h), (TerminalSize{30, 100}));
  // A plain resize holds until the next activity; 0 means 1 here.
  ASSERT_TRUE(rt.resize(0, 0));
  EXPECT_EQ(pty_size(h), (TerminalSize{1, 1}));
  ASSERT_TRUE(rt.signal_from_client(b, 0));  // a signal is activity too
  EXPECT_EQ(pty_size(h), (TerminalSize{40, 120}));
  // The most recent client leaves: the next most recent takes over.
  rt.remove_client(b);
  EXPECT_EQ(pty_size(h), (TerminalSize{30, 100}));
  // 600 times 600 is 360000 cells. The refusal must leave the terminal at its old size, which is
  // checked below.
  auto refused = rt.resize_client(a, 600, 600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "terminal size 600x600 exceeds the maximum of 262144 cells");
  EXPECT_EQ(pty_size(h), (TerminalSize{30, 100}));
  ASSERT_TRUE(rt.resize_client(a, 0, 0));  // 0 means 24 by 80 for a client
  EXPECT_EQ(pty_size(h), (TerminalSize{24, 80}));
  // 10 by 10 is a fine size, so the error can only come from b having been removed.
  auto gone = rt.resize_client(b, 10, 10);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "attached client is gone");
}

TEST(WorkerRuntime, RenameChecksTheTagThenTheRegistry) {
  SessionHarness h({"/bin/sh", "-c", "sleep 30"}, {.service_threads = false});
  WorkerRuntime& rt = *h.runtime;
  // A finished session keeps its pair until it is pruned.
  SessionRecord other = h.record;
  // The copy keeps this session's workspace and gets a new id and tag, so it holds the pair of
  // that workspace and "taken".
  other.id = Uuid::new_v4();
  other.tag = "taken";
  other.phase = Phase::exited;
  other.history_path = h.paths.state_session(other.id) + "/history.bin";
  other.socket_path = h.paths.socket(other.id);
  ASSERT_TRUE(ensure_private_dir(h.paths.state_session(other.id)));
  ASSERT_TRUE(write_session_record(h.paths.record(other.id), other));

  // Both arguments are bad, a missing directory and a tag of 65 bytes; the tag error shows which
  // check comes first.
  auto long_tag = rt.rename("/nonexistent/deeper/still", std::string(65, 'x'));
  ASSERT_FALSE(long_tag);
  EXPECT_EQ(long_tag.error().to_string(), "tag must contain 1..64 bytes");
  // The trailing slash must not make this a different workspace, or the clash would be missed.
  auto taken = rt.rename(h.sandbox.root() + "/", "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "workspace+tag already belongs to session " + other.id.to_string());
  auto same = rt.rename(h.sandbox.root(), "t");
  ASSERT_TRUE(same) << same.error().to_string();
  auto renamed = rt.rename(h.sandbox.root(), "fresh");
  ASSERT_TRUE(renamed);
  // A rename has to reach three places: the record returned, the one on disk and the one in
  // memory.
  EXPECT_EQ(renamed->tag, "fresh");
  EXPECT_EQ(h.on_disk().tag, "fresh");
  EXPECT_EQ(rt.record().tag, "fresh");
  auto state = rt.report_state("idle");
  ASSERT_TRUE(state);
  EXPECT_EQ(h.on_disk().reported_state, "idle");
  EXPECT_TRUE(h.on_disk().reported_state_at_ms);
}

// The periodic activity write moves the record until it is final, and never
// rewrites a final record behind its last write.
TEST(WorkerRuntime, RecordedActivityNeverRewritesAFinishedRecord) {
  SessionHarness h({"/bin/sh", "-c", "sleep 30"}, {.service_threads = false});
  WorkerRuntime& rt = *h.runtime;
  ASSERT_TRUE(rt.record_activity(123));
  EXPECT_EQ(h.on_disk().last_activity_ms, 123u);
  ASSERT_TRUE(rt.update_record([](SessionRecord& r) { r.phase = Phase::exited; }));
  // Counted after the final write, so that write is included and any later one shows up as a
  // difference.
  const size_t writes = h.written().size();
  // A late activity write succeeds without doing anything, so the caller need not check the phase
  // first.
  ASSERT_TRUE(rt.record_activity(456));
  EXPECT_EQ(h.written().size(), writes);
  EXPECT_EQ(h.on_disk().last_activity_ms, 123u);
  EXPECT_EQ(rt.record().last_activity_ms, 123u);
}

// Raw mode matters: a terminal in line mode drops input past its line limit and would not block
// the writer. "ready" is printed only after stty, so the send cannot start too early.
TEST(WorkerRuntime, InputToAWorkloadThatDoesNotReadFailsAfterItsBound) {
  SessionHarness h({"/bin/sh", "-c", "stty raw -echo; echo ready; exec sleep 60"}, {.input_write_timeout = 200ms});
  // Subscribed before go(), so the receiver exists before the workload can print.
  auto sub = h.runtime->hub->subscribe(false, std::nullopt);
  h.go();
  std::string seen;
  ASSERT_TRUE(test::wait_for_output(sub->receiver, seen, "ready"));
  // Far more than the terminal buffers: the send must give up, not hang.
  auto sent = h.runtime->send(std::string(8 << 20, 'x'));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "write PTY: timed out after 200 ms waiting for the workload to read its input");
  EXPECT_EQ(sent.error().kind(), ErrorKind::timed_out);
  // The terminal is free again for everything else.
  EXPECT_TRUE(h.runtime->resize(30, 90));
  // exec put sleep in the shell's place, so it is the foreground command and also the process
  // whose death ends the session.
  EXPECT_EQ(h.runtime->foreground_command(), "sleep");
  ASSERT_TRUE(h.runtime->kill(SIGKILL, 0));
  // The wait gives 0 even though the workload was killed; the signal is found in the record's
  // exit.
  ASSERT_EQ(h.wait_exit(), 0);
  EXPECT_EQ(h.on_disk().exit->signal, SIGKILL);
}

}  // namespace
}  // namespace vorsa
