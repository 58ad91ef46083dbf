// The real `vorsa worker` under what a session meets over days: stray
// signals, orphans that exit, a workload that stops reading, clients that
// give up while the worker is stopped, costly output, and load that comes
// and goes.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/socket.hpp"
#include "support/sanitizers.hpp"
#include "worker_session.hpp"

namespace vorsa {
namespace {

using test::contains;
using test::exists;
using test::WorkerSession;

// The pids of the worker's children.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  auto text = read_text_file(cat("/proc/", pid, "/task/", pid, "/children"));
  if (!text) return out;
  for (auto word : split_ascii_whitespace(*text)) {
    if (auto child = parse_u32(word)) out.push_back(static_cast<pid_t>(*child));
  }
  return out;
}

bool answers(WorkerSession& s) {
  auto r = s.rpc(op::Ping{});
  return r && r->response.ok;
}

// A signal whose default action would end the worker either ends the
// session the way SIGTERM does (SIGHUP, SIGQUIT) or is ignored; the
// workload still starts with default dispositions and an empty mask.
TEST(WorkerRobustness, StraySignalsAreIgnoredAndNoneEndsTheWorkerWithoutItsOrderlyEnd) {
  test::Sandbox sandbox;
  WorkerSession::Options o;
  o.command = {"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; exec sleep 100000"};
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  ASSERT_TRUE(test::wait_until([&] { return contains(s.capture(), "SigIgn"); })) << s.capture();
  EXPECT_TRUE(contains(s.capture(), "SigBlk:\t0000000000000000")) << s.capture();
  EXPECT_TRUE(contains(s.capture(), "SigIgn:\t0000000000000000")) << s.capture();

  const int ignored[] = {SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,  SIGVTALRM,    SIGPROF,      SIGIO,   SIGSTKFLT,
                         SIGPWR,  SIGXCPU, SIGXFSZ, SIGRTMIN, SIGRTMIN + 3, SIGRTMAX - 1, SIGRTMAX};
  for (int signo : ignored) {
    ASSERT_EQ(::kill(s.pid(), signo), 0);
    // A signal that ends a process ends all of its threads at once: the
    // answer would not come.
    ASSERT_TRUE(answers(s)) << "signal " << signo << "\n" << s.log();
  }
  EXPECT_EQ(s.record()->phase, Phase::running);

  o.command = {"/bin/sh", "-c", "exec sleep 100000"};
  for (int signo : {SIGHUP, SIGQUIT}) {
    WorkerSession ended(sandbox, o);
    ASSERT_TRUE(ended.wait_running()) << ended.log();
    ASSERT_EQ(::kill(ended.pid(), signo), 0);
    auto status = ended.wait_exit();
    ASSERT_TRUE(status) << signo;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << signo << "\n" << ended.log();
    auto record = ended.record();
    ASSERT_TRUE(record && record->exit) << signo;
    EXPECT_EQ(record->phase, Phase::exited) << signo;
    EXPECT_EQ(record->exit->signal, SIGTERM) << signo;
    EXPECT_FALSE(exists(ended.paths.runtime_session(ended.id))) << signo;
  }
}

// Orphans of the session that exit are reaped while it runs, not only when
// it ends; the workload leader stays the child waiter's.
TEST(WorkerRobustness, OrphansThatExitAreReapedWhileTheSessionRuns) {
  test::Sandbox sandbox;
  WorkerSession::Options o;
  // Each `( ... &)` leaves a process whose parent is gone at once: it is
  // re-parented to the worker, and exits.
  o.command = {"/bin/sh", "-c",
               "i=0; while [ $i -lt 60 ]; do (true &); i=$((i+1)); done; echo spawned; "
               "exec sleep 100000"};
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  ASSERT_TRUE(test::wait_until([&] { return contains(s.capture(), "spawned"); })) << s.capture();
  const auto leader = static_cast<pid_t>(*s.record()->workload_pid);
  EXPECT_TRUE(test::wait_until([&] {
    auto children = children_of(s.pid());
    return children.size() == 1 && children[0] == leader;
  })) << children_of(s.pid()).size()
      << " children";
  EXPECT_EQ(s.record()->phase, Phase::running);
  // The leader's exit still reaches the session's end.
  ASSERT_EQ(::kill(leader, SIGTERM), 0);
  ASSERT_TRUE(s.wait_exit());
  ASSERT_TRUE(s.record()->exit);
  EXPECT_EQ(s.record()->exit->signal, SIGTERM);
}

// Requests queue up while the worker is stopped. A client that gave up on
// its answer meanwhile and closed the connection must not find its request
// carried out once the worker runs again: its kill is dropped. A client
// that still waits is served.
TEST(WorkerRobustness, AResumedWorkerDropsTheRequestOfAClientThatLeft) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox);
  ASSERT_TRUE(s.wait_running()) << s.log();
  const pid_t workload = static_cast<pid_t>(*s.record()->workload_pid);
  const ScopeExit resume([pid = s.pid()] { ::kill(pid, SIGCONT); });
  ASSERT_EQ(::kill(s.pid(), SIGSTOP), 0);
  ASSERT_TRUE(test::wait_until([&] {
    auto st = read_process_stat(s.pid());
    return st && *st && proc_state_stopped((*st)->state);
  }));

  const Request kill = Request::create(s.id, op::Kill{SIGKILL, 0});
  {
    UniqueFd left = test::connect_unix(s.paths.socket(s.id));
    ASSERT_TRUE(left);
    ASSERT_TRUE(write_json(left.get(), kill));
  }
  const Request resize = Request::create(s.id, op::Resize{30, 90});
  UniqueFd waiting = test::connect_unix(s.paths.socket(s.id));
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(set_socket_timeout(waiting.get(), SO_RCVTIMEO, std::chrono::seconds(20)));
  ASSERT_TRUE(write_json(waiting.get(), resize));

  ASSERT_EQ(::kill(s.pid(), SIGCONT), 0);
  auto answer = read_frame(waiting.get());
  ASSERT_TRUE(answer && *answer);
  auto response = frame_json<Response>(std::move(**answer));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, resize.request_id);
  EXPECT_TRUE(response->ok) << response->error_text.value_or("");

  ASSERT_TRUE(test::wait_until([&] { return contains(s.log(), "vorsa connection: "); })) << s.log();
  EXPECT_TRUE(contains(s.log(), "vorsa connection: client closed the connection before its kill request " +
                                    kill.request_id + " was carried out; request dropped\n"))
      << s.log();
  EXPECT_TRUE(answers(s));
  auto st = read_process_stat(workload);
  ASSERT_TRUE(st && *st);
  EXPECT_FALSE(proc_state_dead((*st)->state));
  EXPECT_EQ(s.record()->phase, Phase::running);
}

// A send that waits on a workload that does not read its terminal holds up
// nothing else: status, resize and attach answer while it waits, and the
// send goes through once the workload reads.
TEST(WorkerRobustness, AStuckSendLeavesOtherRequestsFree) {
  test::Sandbox sandbox;
  WorkerSession::Options o;
  const std::string go = sandbox.path("go");
  o.command = {"/bin/sh", "-c", "while [ ! -e " + go + " ]; do sleep 0.05; done; exec cat >/dev/null"};
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();

  // Whole lines: the terminal queues them for a reader that never comes,
  // echoing each as it takes it, until its queue is full.
  std::string input;
  for (int i = 0; i < 8192; ++i) input += std::string(63, 'x') + "\n";
  std::optional<test::Reply> sent;
  std::thread sender([&] { sent = s.rpc(op::Send{input.size()}, input); });
  EXPECT_TRUE(test::wait_until([&] { return s.capture().size() > 4000; })) << s.capture().size();

  auto status = s.rpc(op::Status{});
  EXPECT_TRUE(status && status->response.ok);
  auto resized = s.rpc(op::Resize{30, 100});
  EXPECT_TRUE(resized && resized->response.ok);
  auto attached = test::attach(s, op::Attach{0, false, 40, 120});
  EXPECT_TRUE(attached);
  test::write_file(go, "");
  sender.join();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->response.ok) << sent->response.error_text.value_or("");
}

uint64_t rss_kib(pid_t pid) {
  auto status = read_text_file(cat("/proc/", pid, "/status"));
  if (!status) return 0;
  auto words = split_ascii_whitespace(*status);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "VmRSS:") return parse_u64(words[i + 1]).value_or(0);
  }
  return 0;
}

// Sixteen clients attach for the replay of a full 16 MiB history: they
// share one copy, nobody keeps it once sent, and when they are gone the
// worker gives back what the load took.
TEST(WorkerRobustness, AttachLoadSharesTheReplayAndMemoryReturnsAfterIt) {
  if (test::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's allocator keeps freed memory: resident sizes say nothing under it";
  }
  test::Sandbox sandbox;
  WorkerSession::Options o;
  o.history_bytes = 16 << 20;
  o.command = {"/bin/sh", "-c",
               "yes 'output to fill the history with' | head -c 17000000; echo; echo filled; "
               "exec sleep 100000"};
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  // 17 MB through the worker: seconds on an idle machine, many times that
  // beside other tests under the sanitizers.
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto tail = s.rpc(op::Capture{64});
        return tail && tail->data && contains(*tail->data, "filled");
      },
      std::chrono::seconds(120)));
  const uint64_t idle = rss_kib(s.pid());
  ASSERT_GT(idle, 16u << 10);  // the history tail is resident

  std::vector<test::Attached> clients;
  for (int i = 0; i < 16; ++i) {
    auto a = test::attach(s, op::Attach{std::nullopt, false, std::nullopt, std::nullopt});
    ASSERT_TRUE(a) << i;
    ASSERT_EQ(a->replay.size(), 16u << 20);
    clients.push_back(std::move(*a));
  }
  const uint64_t attached = rss_kib(s.pid());
  clients.clear();
  ASSERT_TRUE(answers(s));
  if (test::kAddressSanitizer) return;  // the sanitizer's allocator keeps what is freed
  EXPECT_LT(attached, idle + (48u << 10)) << "idle " << idle << " KiB";
  EXPECT_TRUE(test::wait_until([&] { return rss_kib(s.pid()) < idle + (8u << 10); }))
      << "idle " << idle << " KiB, attached " << attached << " KiB, now " << rss_kib(s.pid()) << " KiB";
}

}  // namespace
}  // namespace vorsa
