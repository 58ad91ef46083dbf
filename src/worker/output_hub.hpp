// The output hub: the one owner of everything derived from the workload's
// output stream -- the durable history, the screen tracker and the table of
// attached subscribers.
//
// Every chunk read from the terminal is appended to the history, fed to the
// screen tracker and offered to every subscriber under the hub's one mutex,
// so history, screen and every client see the same bytes in the same order.
// History file I/O (flushes, fsync) and the screen.txt write run under that
// mutex too. The hub takes no other lock while holding its own; callers may
// hold the runtime's `clients` and `pty_master` around it (lock order:
// clients, pty_master, hub).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"
#include "lib/history/history.hpp"
#include "screen/screen_tracker.hpp"
#include "worker/subscriber_queue.hpp"

namespace vorsa {

inline constexpr uint64_t kMaxCaptureBytes = 16777216;
inline constexpr size_t kMaxSubscribers = 64;

struct Subscription {
  uint64_t id = 0;
  OutputReceiver receiver;
  std::string replay;  // the screen repaint or the history tail
};

class OutputHub {
 public:
  using Clock = std::chrono::steady_clock;

  // 0 rows means 24, 0 columns 80; more than 262144 cells is refused.
  static Result<std::unique_ptr<OutputHub>> create(History history, uint16_t rows, uint16_t cols,
                                                   std::string screen_txt_path);

  // One chunk of output: history append, screen, fan-out. A failed append
  // stops there and is returned.
  Status publish(std::string_view chunk);

  // The last min(max_bytes, 16 MiB) bytes of the history tail.
  Result<std::string> snapshot(std::optional<uint64_t> max_bytes);
  // The screen repaint / its plain text; over 16 MiB refused.
  Result<std::string> screen_snapshot();
  Result<std::string> screen_contents();
  Status set_size(uint16_t rows, uint16_t cols);

  // An unforced flush runs at most once per back-off step (0.5 s doubling
  // to 30 s after failures); a failure is kept for status.
  Status flush_history(bool force);
  std::optional<std::string> history_persistence_error();

  // Registers an attached client and builds its replay in the same locked
  // step, so that no output falls between the replay and the live stream.
  // After the end the subscriber is not kept: it gets the final event at
  // once. With want_screen the replay is the screen repaint, else the last
  // min(history_bytes or 16 MiB, 16 MiB) bytes of the history tail.
  Result<Subscription> subscribe(bool want_screen, std::optional<uint64_t> history_bytes);
  void unsubscribe(uint64_t id);
  size_t subscriber_count();

  // End of session: last flush and legacy repair, screen.txt, the final
  // event (the first reason given wins) to every subscriber.
  void finish(OutputEvent reason);
  // Ends every subscriber with Error(message) (or the earlier reason).
  void fail_subscribers(std::string message);
  bool finished();

  // Test seam: the monotonic clock of the flush back-off.
  void set_clock_for_test(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  OutputHub(History history, ScreenTracker screen, std::string screen_txt_path);
  void offer_all_locked(const OutputEvent& event) VORSA_REQUIRES(mutex_);
  void end_subscribers_locked() VORSA_REQUIRES(mutex_);

  const std::string screen_txt_path_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  Mutex mutex_;
  History history_ VORSA_GUARDED_BY(mutex_);
  ScreenTracker screen_ VORSA_GUARDED_BY(mutex_);
  std::optional<std::string> flush_error_ VORSA_GUARDED_BY(mutex_);
  std::optional<OutputEvent> finish_reason_ VORSA_GUARDED_BY(mutex_);
  Clock::time_point next_flush_at_ VORSA_GUARDED_BY(mutex_);
  Clock::duration flush_backoff_ VORSA_GUARDED_BY(mutex_) = std::chrono::milliseconds(500);
  std::unordered_map<uint64_t, SubscriberSender> subscribers_ VORSA_GUARDED_BY(mutex_);
  uint64_t next_subscriber_id_ VORSA_GUARDED_BY(mutex_) = 1;
};

}  // namespace vorsa
