// The output path allocates nothing per chunk once it is warm: the PTY
// reader's buffer is reused, the history ring has grown to its bound, and a
// client's queued output lives in storage it hands back, output joined into
// queued output too. The test program counts every operator new to check it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/count_allocations.hpp"
#include "support/sandbox.hpp"
#include "worker/output_hub.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

TEST(OutputPath, PublishingAllocatesNothingPerChunk) {
  if (!test::kCountsAllocations) GTEST_SKIP() << "allocations cannot be counted under ThreadSanitizer";
  test::Sandbox sandbox;
  auto history = History::open(sandbox.path("history.bin"), 4096);
  ASSERT_TRUE(history);
  auto hub = OutputHub::create(std::move(*history), 24, 80, sandbox.path("screen.txt"));
  ASSERT_TRUE(hub);
  const std::string chunk =
      "line of output with \x1b[1mbold\x1b[0m and \x1b[32mcolour\x1b[0m, long enough to leave any "
      "small-string buffer behind\r\n";
  auto publish_rounds = [&](OutputReceiver* client) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE((*hub)->publish(chunk));
      if (!client) continue;
      auto e = client->recv_for(2s);
      ASSERT_TRUE(e);
      auto* data = std::get_if<OutputEvent::Data>(&e->value);
      ASSERT_NE(data, nullptr);
      ASSERT_EQ(data->bytes, chunk);
      client->recycle(std::move(data->bytes));
    }
  };
  // No client: warm, then counted.
  publish_rounds(nullptr);
  size_t before = test::allocations();
  publish_rounds(nullptr);
  EXPECT_EQ(test::allocations() - before, 0u) << "without a client";

  auto client = (*hub)->subscribe(false, 0);
  ASSERT_TRUE(client);
  publish_rounds(&client->receiver);
  before = test::allocations();
  publish_rounds(&client->receiver);
  EXPECT_EQ(test::allocations() - before, 0u) << "with a client in step";

  // A client that takes its output only now and then: each time it finds
  // more than one event's worth joined into queued output.
  auto behind_rounds = [&] {
    for (int round = 0; round < 3; ++round) {
      for (size_t published = 0; published < kSubscriberMergeBytes * 3 / 2; published += chunk.size()) {
        ASSERT_TRUE((*hub)->publish(chunk));
      }
      for (int taken = 0; taken < 2; ++taken) {
        auto e = client->receiver.recv_for(2s);
        ASSERT_TRUE(e);
        auto* data = std::get_if<OutputEvent::Data>(&e->value);
        ASSERT_NE(data, nullptr);
        client->receiver.recycle(std::move(data->bytes));
      }
    }
  };
  behind_rounds();
  before = test::allocations();
  behind_rounds();
  EXPECT_EQ(test::allocations() - before, 0u) << "with a client behind";
}

}  // namespace
}  // namespace vorsa
