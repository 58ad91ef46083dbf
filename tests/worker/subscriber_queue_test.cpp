// Output written straight to a waiting client through its sink: whatever
// each write takes, and whichever way each offer goes (through the sink,
// its rest queued, or queued whole and joined), the client's byte stream is
// every offer's frame, in order, none torn into another.
#include "worker/subscriber_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// The client's socket as the output thread writes it: a frame is the
// payload in brackets.
class WireSink final : public DirectSink {
 public:
  enum class Takes { all, half, nothing };

  std::optional<std::string> write_now(std::string_view bytes) override {
    const std::string frame = "[" + std::string(bytes) + "]";
    switch (takes) {
      case Takes::nothing:
        return std::nullopt;
      case Takes::all:
        wire += frame;
        ++written;
        return std::string();
      case Takes::half:
        wire += frame.substr(0, frame.size() / 2);
        ++written;
        ++parted;
        return frame.substr(frame.size() / 2);
    }
    return std::nullopt;
  }

  // Set by the offering thread; the sink runs on it too.
  Takes takes = Takes::all;
  // The sink writes while the output thread waits, the output thread when it
  // has an event: the channel's mutex orders the two.
  std::string wire;
  int written = 0;
  int parted = 0;
};

TEST(SubscriberQueue, OutputTakesTheSinkWhileTheReceiverWaitsAndItsStreamStaysWhole) {
  auto [sender, receiver] = make_subscriber_channel();
  WireSink sink;
  std::thread output([&r = receiver, &sink] {
    while (auto e = r.recv(&sink)) {
      if (auto* d = std::get_if<OutputEvent::Data>(&e->value)) sink.wire += "[" + d->bytes + "]";
      if (auto* rest = std::get_if<OutputEvent::Rest>(&e->value)) sink.wire += rest->bytes;
    }
  });
  std::string offered;
  for (int i = 0; i < 300; ++i) {
    const std::string payload = "o" + std::to_string(i);
    // Every third offer waits for the receiver, so each way is taken.
    if (i % 3 == 0 && !test::wait_until([&s = sender] { return s.writes_directly(); })) {
      ADD_FAILURE() << "the receiver never waited";
      break;
    }
    sink.takes = static_cast<WireSink::Takes>((i / 3) % 3);
    EXPECT_TRUE(sender.try_data(payload));
    offered += payload;
  }
  { auto gone = std::move(sender); }
  output.join();

  // Frames never nest: each one is whole before the next begins.
  std::string payloads;
  bool open = false;
  for (char c : sink.wire) {
    if (c == '[' || c == ']') {
      ASSERT_EQ(open, c == ']') << sink.wire;
      open = !open;
    } else {
      ASSERT_TRUE(open) << sink.wire;
      payloads += c;
    }
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(payloads, offered);
  EXPECT_GE(sink.written, 100);
  EXPECT_GE(sink.parted, 33);
}

}  // namespace
}  // namespace vorsa
