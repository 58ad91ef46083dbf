#include "worker/output_hub.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hub_fixture.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

struct HubTest : ::testing::Test {
  test::Sandbox sandbox;
  test::SwitchableHistoryFs fs;
  std::unique_ptr<OutputHub> hub;

  std::unique_ptr<OutputHub> make(uint64_t history_bytes, uint16_t rows = 24, uint16_t cols = 80) {
    auto history = History::open(sandbox.path("history.bin"), history_bytes, fs);
    EXPECT_TRUE(history) << history.error().to_string();
    auto h = OutputHub::create(std::move(*history), rows, cols, sandbox.path("screen.txt"));
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? std::move(*h) : nullptr;
  }
  void SetUp() override { hub = make(4096); }
};

std::string data_of(const OutputEvent& e) {
  auto* d = std::get_if<OutputEvent::Data>(&e.value);
  return d ? d->bytes : std::string();
}

// Everything queued for a receiver until its stream ends.
std::vector<OutputEvent> drain(OutputReceiver& r) {
  std::vector<OutputEvent> out;
  while (auto e = r.recv_for(2s)) {
    bool last = e->final();
    out.push_back(std::move(*e));
    if (last) break;
  }
  return out;
}

TEST_F(HubTest, OutputReachesHistoryScreenAndSubscribersInOrder) {
  auto a = hub->subscribe(false, std::nullopt);
  auto b = hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(a && b);
  // The screen sees exactly the bytes of the stream, in order: the hub's
  // screen matches a tracker fed the same chunks.
  auto reference = ScreenTracker::create(24, 80);
  ASSERT_TRUE(reference);
  // Each chunk's events (queued by the time publish returns) are taken
  // before the next chunk comes: output offered while the last queued
  // event is output would join it.
  std::vector<OutputEvent> got_a, got_b;
  auto take = [](OutputReceiver& r, std::vector<OutputEvent>& got) {
    while (auto e = r.recv_for(0ms)) got.push_back(std::move(*e));
  };
  for (std::string_view chunk : {"one ", "two\r\n\x1b[r", "three"}) {
    ASSERT_TRUE(hub->publish(chunk));
    reference->process(chunk);
    take(a->receiver, got_a);
    take(b->receiver, got_b);
  }
  EXPECT_EQ(*hub->snapshot(std::nullopt), "one two\r\n\x1b[rthree");
  EXPECT_EQ(*hub->screen_contents(), reference->contents());
  EXPECT_EQ(*hub->screen_snapshot(), reference->snapshot());
  for (auto* got_of : {&got_a, &got_b}) {
    std::vector<OutputEvent>& got = *got_of;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(data_of(got[0]), "one ");
    EXPECT_EQ(data_of(got[1]), "two\r\n\x1b[r");
    // The layout change follows its chunk's data.
    auto* layout = std::get_if<OutputEvent::Layout>(&got[2].value);
    ASSERT_NE(layout, nullptr);
    EXPECT_TRUE(layout->margins_reset);
    EXPECT_EQ(data_of(got[3]), "three");
  }
  // A late subscriber's replay is the tail (or the screen) at that moment.
  auto late = hub->subscribe(false, 5);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->replay, "three");
  auto screen = hub->subscribe(true, std::nullopt);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->replay, reference->snapshot());
}

// Output too large to join the one queued before it: every chunk takes a
// place of its own in a slow client's queue.
std::string unmergeable(int i) {
  std::string chunk = "c" + std::to_string(i) + ":";
  chunk.resize(kSubscriberMergeBytes / 2 + 1, '.');
  return chunk;
}

TEST_F(HubTest, SlowSubscriberIsDroppedWithItsMessageWhileOthersGoOn) {
  auto slow = hub->subscribe(false, std::nullopt);
  auto fast = hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(slow && fast);
  std::vector<std::string> fast_got;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(hub->publish(unmergeable(i)));
    fast_got.push_back(data_of(*fast->receiver.recv_for(2s)));
  }
  EXPECT_EQ(fast_got.back(), unmergeable(39));
  EXPECT_EQ(hub->subscriber_count(), 1u);
  auto events = drain(slow->receiver);
  ASSERT_EQ(events.size(), 33u);
  EXPECT_EQ(data_of(events[0]), unmergeable(0));
  EXPECT_EQ(data_of(events[31]), unmergeable(31));
  auto* err = std::get_if<OutputEvent::Error>(&events[32].value);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message, "attached client fell behind live output; reattach for a fresh snapshot");
  EXPECT_FALSE(slow->receiver.recv_for(10ms));  // the stream has ended
}

TEST_F(HubTest, OutputJoinsTheQueuedOutputBeforeItUpToTheCap) {
  auto slow = hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(slow);
  // A burst of small reads is one event for a client that has not taken
  // any: far more reads than places, and nobody is dropped.
  std::string burst;
  for (int i = 0; i < 1000; ++i) {
    const std::string chunk = "line " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(hub->publish(chunk));
    burst += chunk;
  }
  // A layout change is not joined over: the output after it starts anew.
  ASSERT_TRUE(hub->publish("\x1b[r"));
  ASSERT_TRUE(hub->publish("after"));
  // An event grows up to the cap and no further: output that would carry
  // it past takes a new place.
  const std::string big(kSubscriberMergeBytes - 3, 'x');
  ASSERT_TRUE(hub->publish(big));
  ASSERT_TRUE(hub->publish("abc"));
  ASSERT_TRUE(hub->publish("d"));
  EXPECT_EQ(hub->subscriber_count(), 1u);
  std::vector<OutputEvent> events;
  while (auto e = slow->receiver.recv_for(0ms)) events.push_back(std::move(*e));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(data_of(events[0]), burst + "\x1b[r");
  auto* layout = std::get_if<OutputEvent::Layout>(&events[1].value);
  ASSERT_NE(layout, nullptr);
  EXPECT_TRUE(layout->margins_reset);
  EXPECT_EQ(data_of(events[2]), "after");
  EXPECT_EQ(data_of(events[3]), big + "abc");
  EXPECT_LE(std::get<OutputEvent::Data>(events[3].value).bytes.capacity(), kSubscriberMergeBytes);
  EXPECT_EQ(data_of(events[4]), "d");
}

TEST_F(HubTest, FailureReasonWinsOverTheLaterExitAndReachesLateClients) {
  auto a = hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(a);
  ASSERT_TRUE(hub->publish("screen text"));
  hub->fail_subscribers("read PTY: boom");
  ExitInfo info;
  info.code = 3;
  hub->finish(OutputEvent{OutputEvent::Exit{info}});
  auto events = drain(a->receiver);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<OutputEvent::Error>(events[1].value).message, "read PTY: boom");
  auto late = hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->replay, "screen text");
  auto late_events = drain(late->receiver);
  ASSERT_EQ(late_events.size(), 1u);
  EXPECT_EQ(std::get<OutputEvent::Error>(late_events[0].value).message, "read PTY: boom");
  EXPECT_EQ(hub->subscriber_count(), 0u);
  // finish still flushed and left screen.txt.
  EXPECT_EQ(*read_text_file(sandbox.path("screen.txt")), *hub->screen_contents());
  EXPECT_EQ(*read_text_file(sandbox.path("history.bin")), "screen text");
}

TEST_F(HubTest, ExitReachesEveryClientAndClientsAfterTheEndOutsideTheLimit) {
  std::vector<Subscription> subs;
  for (size_t i = 0; i < kMaxSubscribers; ++i) subs.push_back(hub->subscribe(false, std::nullopt).value());
  auto refused = hub->subscribe(false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "too many attached clients");
  ExitInfo info;
  info.signal = 9;
  hub->finish(OutputEvent{OutputEvent::Exit{info}});
  for (auto& s : subs) {
    auto e = s.receiver.recv_for(2s);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<OutputEvent::Exit>(e->value).info, info);
  }
  auto after = hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(std::get<OutputEvent::Exit>(after->receiver.recv_for(2s)->value).info, info);
}

TEST_F(HubTest, CapturesFollowTheirCaps) {
  ASSERT_TRUE(hub->publish("0123456789"));
  EXPECT_EQ(*hub->snapshot(std::nullopt), "0123456789");
  EXPECT_EQ(*hub->snapshot(0), "");
  EXPECT_EQ(*hub->snapshot(4), "6789");
  EXPECT_EQ(*hub->snapshot(1000), "0123456789");
  auto disabled = make(0);
  ASSERT_TRUE(disabled->publish("0123456789"));
  EXPECT_EQ(*disabled->snapshot(std::nullopt), "");
  EXPECT_EQ(*disabled->screen_contents(), *hub->screen_contents());  // both screens show the same
  EXPECT_TRUE(disabled->screen_snapshot());
  auto big = OutputHub::create(*History::open(sandbox.path("h2.bin"), 0, fs), 513, 512, sandbox.path("s2"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "terminal size 513x512 exceeds the maximum of 262144 cells");
  auto refused = hub->set_size(600, 600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "terminal size 600x600 exceeds the maximum of 262144 cells");
}

TEST_F(HubTest, FailingFlushesBackOffAndASuccessResetsThem) {
  auto now = std::chrono::steady_clock::now();
  hub->set_clock_for_test([&] { return now; });
  ASSERT_TRUE(hub->publish("data"));
  fs.failing = true;
  // Each failure pushes the next unforced attempt 0.5 s, 1 s, 2 s later.
  for (auto spacing : {500ms, 1000ms, 2000ms}) {
    auto failed = hub->flush_history(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(hub->history_persistence_error(), failed.error().to_string());
    int before = fs.calls;
    now += spacing - 1ms;
    EXPECT_TRUE(hub->flush_history(false));  // too early: nothing is tried
    EXPECT_EQ(fs.calls, before);
    now += 1ms;
  }
  fs.failing = false;
  EXPECT_TRUE(hub->flush_history(false));
  EXPECT_FALSE(hub->history_persistence_error());
  ASSERT_TRUE(hub->publish("more"));
  fs.failing = true;
  ASSERT_FALSE(hub->flush_history(false));
  now += 500ms;  // back to the first step
  int before = fs.calls;
  EXPECT_FALSE(hub->flush_history(false));
  EXPECT_GT(fs.calls, before);
  fs.failing = false;
}

// Costly output (a 512x512 screen filled by a repeat and erased, over and
// over) holds the hub only a slice at a time: a request that comes while
// the reader works on one big chunk gets in before the chunk is done, and
// finds history, screen and clients agreeing on the stream so far. The
// chunk reaches all of them whole.
TEST_F(HubTest, ARequestGetsInWhileTheReaderWorksThroughCostlyOutput) {
  hub = make(1 << 20, 512, 512);
  auto client = hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(client);
  std::string chunk;
  for (int i = 0; i < 1000; ++i)
    chunk +=
        "x\x1b[65535b\x1b[2J\x1b"
        "c";
  std::atomic<clockid_t> reader_clock{0};
  std::thread reader([&] {
    clockid_t clock;
    pthread_getcpuclockid(pthread_self(), &clock);
    reader_clock = clock;
    ASSERT_TRUE(hub->publish(chunk));
  });
  // Some milliseconds of CPU used: the reader is inside the chunk.
  ASSERT_TRUE(test::wait_until([&] {
    timespec used{};
    return reader_clock.load() != 0 && clock_gettime(reader_clock.load(), &used) == 0 &&
           (used.tv_sec > 0 || used.tv_nsec > 5'000'000);
  }));
  std::string seen(hub->snapshot(std::nullopt)->view());
  reader.join();
  EXPECT_LT(seen.size(), chunk.size()) << "the request waited for the whole chunk";
  EXPECT_EQ(seen, chunk.substr(0, seen.size()));
  EXPECT_EQ(*hub->snapshot(std::nullopt), chunk);
  std::string streamed;
  while (auto e = client->receiver.recv_for(10ms)) streamed += data_of(*e);
  EXPECT_EQ(streamed, chunk);
}

// Replays and captures of the same state of the stream are one copy, shared
// while anyone holds it; new output makes the next one a new copy.
TEST_F(HubTest, RepliesOfTheSameStateShareOneCopy) {
  ASSERT_TRUE(hub->publish("0123456789"));
  auto a = hub->subscribe(false, std::nullopt);
  auto b = hub->subscribe(false, std::nullopt);
  auto capture = hub->snapshot(std::nullopt);
  ASSERT_TRUE(a && b && capture);
  EXPECT_EQ(a->replay, "0123456789");
  EXPECT_EQ(a->replay.shared(), b->replay.shared());
  EXPECT_EQ(a->replay.shared(), capture->shared());
  EXPECT_NE(hub->snapshot(4)->shared(), a->replay.shared());  // other bytes
  auto screen_a = hub->subscribe(true, std::nullopt);
  auto screen_b = hub->screen_snapshot();
  ASSERT_TRUE(screen_a && screen_b);
  EXPECT_EQ(screen_a->replay.shared(), screen_b->shared());
  EXPECT_NE(screen_a->replay.shared(), a->replay.shared());
  ASSERT_TRUE(hub->publish("!"));
  auto c = hub->subscribe(false, std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->replay, "0123456789!");
  EXPECT_NE(c->replay.shared(), a->replay.shared());
  ASSERT_TRUE(hub->set_size(30, 90));
  EXPECT_NE(hub->screen_snapshot()->shared(), screen_b->shared());
  // Once nobody holds it, it is gone.
  std::weak_ptr<const std::string> gone = c->replay.shared();
  c->replay.reset();
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace vorsa
