/*
 * One mutex serialises the stream: the PTY reader brings chunks through publish, and clients'
 * requests read, resize, subscribe or flush between its slices. A chunk goes to the screen first,
 * then through hand_on_locked to the history and the subscribers, and each hand-on moves the
 * generation that captures are cached under. Functions ending in _locked expect the caller to hold
 * that mutex. The first finish or fail_subscribers call sets the final reason, and a subscriber
 * arriving later is ended with it at once.
 */
#include "worker/output_hub.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "lib/sys/fd.hpp"
#include "worker/worker_log.hpp"

namespace vorsa {

namespace {

constexpr std::chrono::milliseconds kInitialFlushBackoff{500};
constexpr std::chrono::milliseconds kMaxFlushBackoff{30000};

Status check_capture_size(size_t size, const char* what) {
  if (size > kMaxCaptureBytes) {
    return Error(cat(what, " exceeds the maximum frame size of ", kMaxCaptureBytes, " bytes"),
                 ErrorKind::invalid_input);
  }
  return ok();
}

// A hold on the hub's mutex: a request's, which announces itself, or the
// PTY reader's, which does not.
class VORSA_SCOPED_CAPABILITY HubLock {
 public:
  enum class Holder { request, output };
  explicit HubLock(HubMutex& m, Holder holder = Holder::request) VORSA_ACQUIRE(m) : mutex_(m) {
    if (holder == Holder::output) {
      mutex_.lock_for_output();
    } else {
      mutex_.lock();
    }
  }
  ~HubLock() VORSA_RELEASE() { mutex_.unlock(); }
  HubLock(const HubLock&) = delete;
  HubLock& operator=(const HubLock&) = delete;

 private:
  HubMutex& mutex_;
};

}  // namespace

void HubMutex::lock() {
  // Counted before blocking, so that requested() shows the reader a request that is still waiting.
  // The matching count follows once the mutex is held, so the two are equal when no request waits.
  arrived_.fetch_add(1);
  mutex_.lock();
  admitted_.fetch_add(1);
  admitted_.notify_all();
}

void HubMutex::step_aside() {
  // Only requests that have arrived by now are waited for; later ones cannot hold the reader here.
  // A request counts itself admitted while it holds the mutex, so the lock() below still waits for
  // its work to end. The signed distance survives the wrap: waiting 2 and got 4294967295 give 3
  // still to come.
  const uint32_t waiting = arrived_.load();
  mutex_.unlock();
  // Counters wrap; the distance says how many of them are still to come.
  for (uint32_t got = admitted_.load(); static_cast<int32_t>(waiting - got) > 0; got = admitted_.load()) {
    admitted_.wait(got);
  }
  mutex_.lock();
}

Result<std::unique_ptr<OutputHub>> OutputHub::create(History history, uint16_t rows, uint16_t cols,
                                                     std::string screen_txt_path) {
  auto screen = TRY(ScreenTracker::create(rows, cols));
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<OutputHub>(new OutputHub(std::move(history), std::move(screen), std::move(screen_txt_path)));
}

OutputHub::OutputHub(History history, ScreenTracker screen, std::string screen_txt_path)
    : screen_txt_path_(std::move(screen_txt_path)),
      history_(std::move(history)),
      screen_(std::move(screen)),
      next_flush_at_(now_()) {}

Status OutputHub::publish(std::string_view chunk) {
  HubLock lock(mutex_, HubLock::Holder::output);
  // `chunk` holds what is not handed on yet, of which the screen has taken
  // the first `fed` bytes.
  size_t fed = 0;
  bool alt_before = screen_.alt_screen();
  LayoutChange seen;
  size_t slice = kMinScreenSliceBytes;
  auto sliced_at = Clock::now();
  while (fed < chunk.size()) {
    const size_t n = std::min(slice, chunk.size() - fed);
    if (auto layout = screen_.process(chunk.substr(fed, n))) {
      seen.margins_reset |= layout->margins_reset;
      seen.erase_reset |= layout->erase_reset;
    }
    fed += n;
    const auto now = Clock::now();
    // Quick slices run 16, 32, 64, 128, 256 and stay there: a chunk of 1000 bytes takes seven, the
    // last of 248. One that takes over 500 microseconds brings the next back to 16.
    slice = now - sliced_at > kSlowScreenSlice ? kMinScreenSliceBytes : std::min(2 * slice, kMaxScreenSliceBytes);
    sliced_at = now;
    // After the last slice there is no need to step aside, since returning releases the mutex.
    if (fed < chunk.size() && mutex_.requested()) {
      // History, screen and clients agree on the stream before anyone else
      // looks at them.
      TRY(hand_on_locked(chunk.substr(0, fed), alt_before, seen));
      chunk.remove_prefix(fed);
      fed = 0;
      // The layout changes so far have been announced with the bytes handed on, so tracking starts
      // afresh; a request let in may also have changed the screen.
      alt_before = screen_.alt_screen();
      seen = LayoutChange{};
      mutex_.step_aside();
    }
  }
  return hand_on_locked(chunk, alt_before, seen);
}

Status OutputHub::hand_on_locked(std::string_view bytes, bool alt_before, const LayoutChange& seen) {
  TRY(history_.append(bytes));
  // Moved before the fan-out, so no capture cached for the older stream is given out again.
  ++generation_;
  // Each subscriber gets its own copy, in storage it hands back; nothing is
  // built when no one is attached.
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->second.try_data(bytes)) {
      ++it;
    } else {
      it = subscribers_.erase(it);
    }
  }
  const bool alt = screen_.alt_screen();
  // The event follows the bytes that caused the change, so a subscriber gets the two in that
  // order.
  if (seen.margins_reset || seen.erase_reset || alt != alt_before) {
    offer_all_locked(OutputEvent{OutputEvent::Layout{alt, seen.margins_reset, seen.erase_reset}});
  }
  return ok();
}

// There is one slot, holding the latest build only by a weak pointer: once its last holder lets
// go, the memory is freed and the same key builds again.
SharedBytes OutputHub::shared_locked(SharedKey key, const std::function<std::string()>& build) {
  if (key == shared_key_) {
    if (auto held = shared_.lock()) return SharedBytes(std::move(held));
  }
  auto built = std::make_shared<const std::string>(build());
  shared_key_ = key;
  shared_ = built;
  return SharedBytes(std::move(built));
}

SharedBytes OutputHub::tail_locked(uint64_t max_bytes) {
  // The key carries the clamped length, so requests beyond the tail's size share one copy: with a
  // 5 MiB tail, asking for 8 MiB or 16 MiB both give 5 MiB.
  const uint64_t n = std::min<uint64_t>({max_bytes, kMaxCaptureBytes, history_.tail().size()});
  return shared_locked(SharedKey{generation_, false, n},
                       [&]() VORSA_REQUIRES(mutex_) { return history_.tail().last(static_cast<size_t>(n)); });
}

Result<SharedBytes> OutputHub::screen_snapshot_locked(bool replay) {
  // A replay goes on with the live output: when that stopped inside a
  // sequence or a character, the replay ends with its start, so that the
  // terminal, like the screen, takes the rest of it as the rest. Between
  // them it is the capture's copy.
  const std::string unfinished = replay ? screen_.unfinished() : std::string();
  // Within one generation the unfinished part is fixed, so a flag is enough to tell the two forms
  // apart.
  SharedBytes bytes = shared_locked(SharedKey{generation_, true, unfinished.empty() ? 0u : 1u},
                                    [&]() VORSA_REQUIRES(mutex_) { return screen_.snapshot() + unfinished; });
  TRY(check_capture_size(bytes.size(), "screen snapshot"));
  return bytes;
}

Result<SharedBytes> OutputHub::snapshot(std::optional<uint64_t> max_bytes) {
  HubLock lock(mutex_);
  return tail_locked(max_bytes.value_or(kMaxCaptureBytes));
}

Result<SharedBytes> OutputHub::screen_snapshot() {
  HubLock lock(mutex_);
  return screen_snapshot_locked(false);
}

Result<std::string> OutputHub::screen_contents() {
  std::string text;
  {
    HubLock lock(mutex_);
    text = screen_.contents();
  }
  TRY(check_capture_size(text.size(), "plain screen capture"));
  return text;
}

Status OutputHub::set_size(uint16_t rows, uint16_t cols) {
  HubLock lock(mutex_);
  TRY(screen_.try_set_size(rows, cols));
  // A resize adds no output but changes the repaint, so cached captures must not match any more.
  ++generation_;
  return ok();
}

void OutputHub::set_flush_error(std::optional<std::string> error) {
  // A mutex of its own lets status read the error while a flush holds the hub's mutex during file
  // I/O.
  MutexLock lock(error_mutex_);
  flush_error_ = std::move(error);
}

Status OutputHub::flush_history(bool force) {
  HubLock lock(mutex_);
  auto now = now_();
  // Repeated failures put the next unforced attempt off by 0.5, 1, 2, 4, 8, 16 and then 30 s; a
  // success clears the delay. A forced flush skips this test but still updates the delay.
  if (!force && now < next_flush_at_) return ok();
  auto flushed = history_.flush();
  if (!flushed) {
    std::string text = flushed.error().to_string();
    set_flush_error(text);
    next_flush_at_ = now + flush_backoff_;
    flush_backoff_ = std::min<Clock::duration>(flush_backoff_ * 2, kMaxFlushBackoff);
    return Error(std::move(text), flushed.error().kind());
  }
  set_flush_error(std::nullopt);
  next_flush_at_ = now;
  flush_backoff_ = kInitialFlushBackoff;
  return ok();
}

std::optional<std::string> OutputHub::history_persistence_error() {
  MutexLock lock(error_mutex_);
  return flush_error_;
}

Result<Subscription> OutputHub::subscribe(bool want_screen, std::optional<uint64_t> history_bytes) {
  HubLock lock(mutex_);
  SharedBytes replay =
      want_screen ? TRY(screen_snapshot_locked(true)) : tail_locked(history_bytes.value_or(kMaxCaptureBytes));
  // The limit applies only while the session runs, because after the end nothing is added to the
  // table.
  if (!finish_reason_ && subscribers_.size() >= kMaxSubscribers) {
    return Error("too many attached clients", ErrorKind::busy);
  }
  uint64_t id = next_subscriber_id_++;
  auto [sender, receiver] = make_subscriber_channel();
  if (finish_reason_) {
    std::move(sender).terminate(*finish_reason_);
  } else {
    subscribers_.emplace(id, std::move(sender));
  }
  return Subscription{id, std::move(receiver), std::move(replay)};
}

void OutputHub::unsubscribe(uint64_t id) {
  HubLock lock(mutex_);
  // An id that the fan-out has already dropped is simply not found.
  subscribers_.erase(id);
}

size_t OutputHub::subscriber_count() {
  HubLock lock(mutex_);
  return subscribers_.size();
}

bool OutputHub::finished() {
  HubLock lock(mutex_);
  return finish_reason_.has_value();
}

void OutputHub::offer_all_locked(const OutputEvent& event) {
  // A subscriber that is gone or fell behind is dropped here; the others
  // each get their own copy.
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->second.try_event(event)) {
      ++it;
    } else {
      it = subscribers_.erase(it);
    }
  }
}

void OutputHub::end_subscribers_locked() {
  // Callers must have set finish_reason_ first, as it is dereferenced for each sender.
  auto table = std::move(subscribers_);
  subscribers_.clear();
  for (auto& [id, sender] : table) std::move(sender).terminate(*finish_reason_);
}

void OutputHub::finish(OutputEvent reason) {
  HubLock lock(mutex_);
  if (!finish_reason_) finish_reason_ = std::move(reason);
  Status flushed = history_.flush();
  // The repair runs only after a successful flush; a failure of either is logged and kept for
  // status, and the ending goes on.
  if (flushed) flushed = history_.repair_legacy_compatibility();
  if (!flushed) {
    std::string text = flushed.error().to_string();
    log_worker_line(cat("flush history at exit: ", text));
    set_flush_error(std::move(text));
  }
  // screen.txt is an ordinary file the client reads once the worker is
  // gone; it is written in place, not atomically.
  std::string contents = screen_.contents();
  // Inside the lambda, TRY returns only from it, so a failed open or write cannot skip ending the
  // subscribers.
  Status written = [&]() -> Status {
    auto fd = TRY(open_file(screen_txt_path_, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    return write_all(fd.get(), contents);
  }();
  if (!written) log_worker_line(cat("write screen.txt at exit: ", written.error().to_string()));
  // Last, so that screen.txt has been dealt with before a client sees the final event.
  end_subscribers_locked();
}

void OutputHub::fail_subscribers(std::string message) {
  HubLock lock(mutex_);
  if (!finish_reason_) finish_reason_ = OutputEvent{OutputEvent::Error{std::move(message)}};
  end_subscribers_locked();
}

}  // namespace vorsa
