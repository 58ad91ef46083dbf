// The two bounded queues between the output hub and one attached client:
// `events` (32 Data/Layout events) and `control` (the one final Exit or
// Error). Offers never block, so a slow client can never hold up the
// pseudo-terminal reader; only the client's output thread blocks, in
// OutputReceiver::recv, and it gets every queued event before the final one.
// Output offered behind queued output joins it (up to kSubscriberMergeBytes
// an event), so the 32 places hold seconds of a burst rather than 32 reads:
// a client drains a `cat` of a large file at its own pace, and only one
// that stays behind by the whole bound is dropped.
//
// Dropping the SubscriberSender closes both queues for sending (what is
// queued is still delivered); dropping the OutputReceiver makes further
// offers fail as closed.
//
// Output is copied once, into storage of the client's own: the receiver
// hands each data buffer back once it has written it, and the next offer
// reuses it, so a client in step with the output costs no allocation per
// chunk. The storage goes with the channel when the client is done.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/session/session_record.hpp"

namespace vorsa {

struct OutputEvent {
  struct Data {
    std::string bytes;
  };
  struct Layout {
    bool alt_screen = false;
    bool margins_reset = false;
    bool erase_reset = false;
  };
  struct Exit {
    ExitInfo info;
  };
  struct Error {
    std::string message;
  };
  std::variant<Data, Layout, Exit, Error> value;

  bool final() const { return value.index() >= 2; }
};

inline constexpr size_t kSubscriberEventCapacity = 32;
// The most output one queued event gathers: a client's queue holds at most
// 32 MiB of output (a terminal read of 32 KiB never exceeds the cap alone).
inline constexpr size_t kSubscriberMergeBytes = size_t{1} << 20;
// Buffers handed back are kept for reuse only up to this capacity (a
// terminal read's size and then some); a merged one is freed.
inline constexpr size_t kSubscriberSpareBytes = size_t{64} << 10;
inline constexpr const char* kFellBehindMessage =
    "attached client fell behind live output; reattach for a fresh snapshot";

namespace detail {
struct SubscriberChannel {
  std::mutex mutex;
  std::condition_variable changed;
  // A ring of queued events, the oldest at `head`.
  std::array<OutputEvent, kSubscriberEventCapacity> events;  // guarded by mutex
  size_t head = 0;                                           // guarded by mutex
  size_t queued = 0;                                         // guarded by mutex
  // Data buffers handed back by the receiver, for the next offers.
  std::vector<std::string> spare;      // guarded by mutex
  std::optional<OutputEvent> control;  // guarded by mutex
  bool sender_gone = false;            // guarded by mutex
  bool receiver_gone = false;          // guarded by mutex

  SubscriberChannel() { spare.reserve(kSubscriberEventCapacity); }
};
}  // namespace detail

class SubscriberSender {
 public:
  explicit SubscriberSender(std::shared_ptr<detail::SubscriberChannel> channel) : channel_(std::move(channel)) {}
  SubscriberSender(SubscriberSender&&) noexcept = default;
  SubscriberSender& operator=(SubscriberSender&& o) noexcept;
  ~SubscriberSender() { close(); }

  // Offers a Data or Layout event. False when the client is gone, or when
  // its queue is full: it is then told it fell behind; the caller drops it.
  bool try_event(OutputEvent event);
  // The same for output: appended to the last queued event when that is
  // output with room for it (kSubscriberMergeBytes), else copied into a
  // buffer the receiver handed back when there is one.
  bool try_data(std::string_view bytes);
  // Offers the final event (a full or closed queue is ignored) and closes.
  void terminate(OutputEvent event) &&;

 private:
  void close();
  std::shared_ptr<detail::SubscriberChannel> channel_;
};

class OutputReceiver {
 public:
  explicit OutputReceiver(std::shared_ptr<detail::SubscriberChannel> channel) : channel_(std::move(channel)) {}
  OutputReceiver(OutputReceiver&&) noexcept = default;
  OutputReceiver& operator=(OutputReceiver&& o) noexcept;
  ~OutputReceiver() { close(); }

  // The next event, queued events before the final one; none once the
  // sender is gone and nothing is left.
  std::optional<OutputEvent> recv();
  // The same, giving none also when nothing came within `timeout`.
  std::optional<OutputEvent> recv_for(std::chrono::milliseconds timeout);
  // Hands a data buffer back for reuse once its bytes are written.
  void recycle(std::string buffer);

 private:
  void close();
  std::shared_ptr<detail::SubscriberChannel> channel_;
};

// A fresh pair of connected ends.
std::pair<SubscriberSender, OutputReceiver> make_subscriber_channel();

}  // namespace vorsa
