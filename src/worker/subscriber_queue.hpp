// The two bounded queues between the output hub and one attached client:
// `events` (32 Data/Layout events) and `control` (the one final Exit or
// Error). Offers never block, so a slow client can never hold up the
// pseudo-terminal reader; only the client's output thread blocks, in
// OutputReceiver::recv, and it gets every queued event before the final one.
//
// Dropping the SubscriberSender closes both queues for sending (what is
// queued is still delivered); dropping the OutputReceiver makes further
// offers fail as closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lib/base/mutex.hpp"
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
inline constexpr const char* kFellBehindMessage =
    "attached client fell behind live output; reattach for a fresh snapshot";

namespace detail {
struct SubscriberChannel {
  Mutex mutex;
  std::condition_variable changed;
  std::deque<OutputEvent> events VORSA_GUARDED_BY(mutex);
  std::optional<OutputEvent> control VORSA_GUARDED_BY(mutex);
  bool sender_gone VORSA_GUARDED_BY(mutex) = false;
  bool receiver_gone VORSA_GUARDED_BY(mutex) = false;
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

 private:
  void close();
  std::shared_ptr<detail::SubscriberChannel> channel_;
};

// A fresh pair of connected ends.
std::pair<SubscriberSender, OutputReceiver> make_subscriber_channel();

}  // namespace vorsa
