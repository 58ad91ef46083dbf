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
// While the output thread waits with nothing queued, output goes to the
// client at once: the thread that offers it writes it through the sink the
// waiting receiver lent (DirectSink), without blocking, and what the client
// does not take at once is queued after it. The output thread is then not
// woken for it: one thread hand-off less between the terminal and the
// client.
//
// Dropping the SubscriberSender closes both queues for sending (what is
// queued is still delivered); dropping the OutputReceiver makes further
// offers fail as closed.
//
// Output is copied once, into storage of the client's own: the receiver
// hands each data buffer back once it has written it, and the next offer
// reuses it, so a client in step with the output costs no allocation per
// chunk. Output that joins queued output grows its event once to the whole
// kSubscriberMergeBytes, and a client that stays behind keeps two such
// buffers for the events after: no storage is mapped, faulted in and
// unmapped again for each megabyte of a burst. The storage goes with the
// channel when the client is done.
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
    bool fell_behind = false;  // the subscriber was dropped for it
  };
  // The rest of what a direct write (DirectSink) began: written as it is,
  // never joined by later output.
  struct Rest {
    std::string bytes;
  };
  std::variant<Data, Layout, Exit, Error, Rest> value;

  bool final() const { return std::holds_alternative<Exit>(value) || std::holds_alternative<Error>(value); }
};

inline constexpr size_t kSubscriberEventCapacity = 32;
// The most output one queued event gathers: a client's queue holds at most
// 32 MiB of output (a terminal read of 32 KiB never exceeds the cap alone).
inline constexpr size_t kSubscriberMergeBytes = size_t{1} << 20;
// Buffers handed back are kept for reuse up to this capacity (a terminal
// read's size and then some), and up to kSubscriberMergeSpares of those
// that joined output grew to kSubscriberMergeBytes; others are freed.
inline constexpr size_t kSubscriberSpareBytes = size_t{64} << 10;
inline constexpr size_t kSubscriberMergeSpares = 2;
inline constexpr const char* kFellBehindMessage =
    "attached client fell behind live output; reattach for a fresh snapshot";

// Output written to the client by the thread that offers it, lent by the
// output thread while it waits in OutputReceiver::recv with nothing queued,
// and used under the channel's mutex: nothing the output thread writes can
// come between.
class DirectSink {
 public:
  // Writes `bytes` as the output thread would, without waiting. None when
  // nothing of it went out (the bytes are queued as usual); otherwise what
  // is left of what was begun, which must go out as it is before anything
  // else (empty when everything went out).
  virtual std::optional<std::string> write_now(std::string_view bytes) = 0;

 protected:
  ~DirectSink() = default;
};

namespace detail {
struct SubscriberChannel {
  std::mutex mutex;
  std::condition_variable changed;
  // A ring of queued events, the oldest at `head`.
  std::array<OutputEvent, kSubscriberEventCapacity> events;  // guarded by mutex
  size_t head = 0;                                           // guarded by mutex
  size_t queued = 0;                                         // guarded by mutex
  // Data buffers handed back by the receiver, for the next offers, and
  // those that joined output grew, for the next merges.
  std::vector<std::string> spare;        // guarded by mutex
  std::vector<std::string> merge_spare;  // guarded by mutex
  std::optional<OutputEvent> control;    // guarded by mutex
  bool sender_gone = false;              // guarded by mutex
  bool receiver_gone = false;            // guarded by mutex
  // Set while the receiver waits in recv() with a sink.
  DirectSink* direct = nullptr;  // guarded by mutex

  SubscriberChannel() {
    spare.reserve(kSubscriberEventCapacity);
    merge_spare.reserve(kSubscriberMergeSpares);
  }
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
  // output with room for it (kSubscriberMergeBytes); written through the
  // receiver's sink when nothing is queued and the receiver waits with one;
  // else copied into a buffer the receiver handed back when there is one.
  bool try_data(std::string_view bytes);
  // Offers the final event (a full or closed queue is ignored) and closes.
  void terminate(OutputEvent event) &&;
  // Whether output offered now goes through the receiver's sink: it waits
  // with one and nothing is queued.
  bool writes_directly() const;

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
  // sender is gone and nothing is left. While it waits, output offered
  // with nothing queued is written through `sink` instead.
  std::optional<OutputEvent> recv(DirectSink* sink = nullptr);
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
