// The output hub: the one owner of everything derived from the workload's
// output stream -- the durable history, the screen tracker and the table of
// attached subscribers.
//
// Every chunk read from the terminal is appended to the history, fed to the
// screen tracker and offered to every subscriber under the hub's mutex, so
// history, screen and every client see the same bytes in the same order.
// History file I/O (flushes, fsync) and the screen.txt write run under that
// mutex too. The screen takes a chunk in slices; between two slices the
// PTY reader steps aside for every request that waits for the mutex, after
// handing on what the screen has taken so far, so a stretch of costly
// output keeps a request waiting for one slice at most.
//
// Lock order: callers may hold the runtime's `clients` and `pty_master`
// around the hub (clients, pty_master, hub); the hub's mutex comes before
// its `error_mutex`; the hub takes no other lock while holding its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// The screen takes a chunk in slices, between which the PTY reader looks
// for requests waiting for the hub. A chunk starts with the smallest slice,
// which doubles while slices are quick; a slow one (a few bytes may cost a
// screen's worth of cells) sends it back to the smallest.
inline constexpr size_t kMinScreenSliceBytes = 16;
inline constexpr size_t kMaxScreenSliceBytes = 256;
inline constexpr std::chrono::microseconds kSlowScreenSlice{500};

// Bytes built once and shared, immutable, by every client they are sent
// to (a replay or a capture of up to 16 MiB); freed with their last holder.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  size_t size() const { return view().size(); }
  const std::shared_ptr<const std::string>& shared() const { return bytes_; }
  // Lets go of this holder's share.
  void reset() { bytes_.reset(); }

  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct Subscription {
  uint64_t id = 0;
  OutputReceiver receiver;
  SharedBytes replay;  // the screen repaint or the history tail
};

// The hub's mutex, with a way for the output path to step aside. A request
// announces itself before it blocks (lock()); the PTY reader takes it
// without (lock_for_output()) and, between slices of its work, lets every
// request that was waiting at that moment go first. A plain mutex that is
// released and at once taken again by the same thread is seldom handed
// over.
class VORSA_CAPABILITY("mutex") HubMutex {
 public:
  void lock() VORSA_ACQUIRE();
  void unlock() VORSA_RELEASE() { mutex_.unlock(); }
  void lock_for_output() VORSA_ACQUIRE() { mutex_.lock(); }
  // Requests wait for the mutex.
  bool requested() const { return arrived_.load() != admitted_.load(); }
  // Held by the caller: lets the requests waiting now through, then takes
  // the mutex again.
  void step_aside() VORSA_REQUIRES(this);

 private:
  std::mutex mutex_;
  std::atomic<uint32_t> arrived_{0};   // requests that asked for the mutex
  std::atomic<uint32_t> admitted_{0};  // requests that got it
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
  Result<SharedBytes> snapshot(std::optional<uint64_t> max_bytes);
  // The screen repaint / its plain text; over 16 MiB refused.
  Result<SharedBytes> screen_snapshot();
  Result<std::string> screen_contents();
  Status set_size(uint16_t rows, uint16_t cols);

  // An unforced flush runs at most once per back-off step (0.5 s doubling
  // to 30 s after failures); a failure is kept for status.
  Status flush_history(bool force);
  // Never waits for the hub's mutex.
  std::optional<std::string> history_persistence_error();

  // Registers an attached client and builds its replay in the same locked
  // step, so that no output falls between the replay and the live stream.
  // After the end the subscriber is not kept: it gets the final event at
  // once. With want_screen the replay is the screen repaint (ending with the
  // start of a sequence or character the output is inside of), else the
  // last min(history_bytes or 16 MiB, 16 MiB) bytes of the history tail.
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
  // History append and fan-out of bytes the screen has taken, then the
  // layout event when the screen's layout changed since `alt_before`.
  Status hand_on_locked(std::string_view bytes, bool alt_before, const LayoutChange& seen) VORSA_REQUIRES(mutex_);
  void offer_all_locked(const OutputEvent& event) VORSA_REQUIRES(mutex_);
  void end_subscribers_locked() VORSA_REQUIRES(mutex_);
  // Built bytes are shared while anyone holds them: requests for the same
  // bytes of the same state of the stream get the same copy.
  struct SharedKey {
    uint64_t generation = 0;
    bool screen = false;
    uint64_t bytes = 0;
    bool operator==(const SharedKey&) const = default;
  };
  SharedBytes shared_locked(SharedKey key, const std::function<std::string()>& build) VORSA_REQUIRES(mutex_);
  SharedBytes tail_locked(uint64_t max_bytes) VORSA_REQUIRES(mutex_);
  // With `replay`, an attach's: see subscribe.
  Result<SharedBytes> screen_snapshot_locked(bool replay) VORSA_REQUIRES(mutex_);
  void set_flush_error(std::optional<std::string> error);

  const std::string screen_txt_path_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  HubMutex mutex_;
  History history_ VORSA_GUARDED_BY(mutex_);
  ScreenTracker screen_ VORSA_GUARDED_BY(mutex_);
  // Moves with every change of the stream or the screen.
  uint64_t generation_ VORSA_GUARDED_BY(mutex_) = 0;
  SharedKey shared_key_ VORSA_GUARDED_BY(mutex_);
  std::weak_ptr<const std::string> shared_ VORSA_GUARDED_BY(mutex_);
  std::optional<OutputEvent> finish_reason_ VORSA_GUARDED_BY(mutex_);
  Clock::time_point next_flush_at_ VORSA_GUARDED_BY(mutex_);
  Clock::duration flush_backoff_ VORSA_GUARDED_BY(mutex_) = std::chrono::milliseconds(500);
  std::unordered_map<uint64_t, SubscriberSender> subscribers_ VORSA_GUARDED_BY(mutex_);
  uint64_t next_subscriber_id_ VORSA_GUARDED_BY(mutex_) = 1;

  Mutex error_mutex_;
  std::optional<std::string> flush_error_ VORSA_GUARDED_BY(error_mutex_);
};

}  // namespace vorsa
