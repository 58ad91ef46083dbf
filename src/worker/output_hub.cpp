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

Status check_capture_size(const std::string& bytes, const char* what) {
  if (bytes.size() > kMaxCaptureBytes) {
    return Error(cat(what, " exceeds the maximum frame size of ", kMaxCaptureBytes, " bytes"),
                 ErrorKind::invalid_input);
  }
  return ok();
}

std::string tail_of(const History& history, uint64_t max_bytes) {
  uint64_t n = std::min<uint64_t>({max_bytes, kMaxCaptureBytes, history.tail().size()});
  return history.tail().last(static_cast<size_t>(n));
}

}  // namespace

Result<std::unique_ptr<OutputHub>> OutputHub::create(History history, uint16_t rows, uint16_t cols,
                                                     std::string screen_txt_path) {
  auto screen = TRY(ScreenTracker::create(rows, cols));
  return std::unique_ptr<OutputHub>(new OutputHub(std::move(history), std::move(screen), std::move(screen_txt_path)));
}

OutputHub::OutputHub(History history, ScreenTracker screen, std::string screen_txt_path)
    : screen_txt_path_(std::move(screen_txt_path)),
      history_(std::move(history)),
      screen_(std::move(screen)),
      next_flush_at_(now_()) {}

Status OutputHub::publish(std::string_view chunk) {
  MutexLock lock(mutex_);
  TRY(history_.append(chunk));
  std::optional<LayoutChange> layout = screen_.process(chunk);
  offer_all_locked(OutputEvent{OutputEvent::Data{std::string(chunk)}});
  if (layout) offer_all_locked(OutputEvent{OutputEvent::Layout{layout->alt_screen, layout->margins_reset, layout->erase_reset}});
  return ok();
}

Result<std::string> OutputHub::snapshot(std::optional<uint64_t> max_bytes) {
  MutexLock lock(mutex_);
  return tail_of(history_, max_bytes.value_or(kMaxCaptureBytes));
}

Result<std::string> OutputHub::screen_snapshot() {
  std::string bytes;
  {
    MutexLock lock(mutex_);
    bytes = screen_.snapshot();
  }
  TRY(check_capture_size(bytes, "screen snapshot"));
  return bytes;
}

Result<std::string> OutputHub::screen_contents() {
  std::string text;
  {
    MutexLock lock(mutex_);
    text = screen_.contents();
  }
  TRY(check_capture_size(text, "plain screen capture"));
  return text;
}

Status OutputHub::set_size(uint16_t rows, uint16_t cols) {
  MutexLock lock(mutex_);
  return screen_.try_set_size(rows, cols);
}

Status OutputHub::flush_history(bool force) {
  MutexLock lock(mutex_);
  auto now = now_();
  if (!force && now < next_flush_at_) return ok();
  auto flushed = history_.flush();
  if (!flushed) {
    std::string text = flushed.error().to_string();
    flush_error_ = text;
    next_flush_at_ = now + flush_backoff_;
    flush_backoff_ = std::min<Clock::duration>(flush_backoff_ * 2, kMaxFlushBackoff);
    return Error(std::move(text), flushed.error().kind());
  }
  flush_error_.reset();
  next_flush_at_ = now;
  flush_backoff_ = kInitialFlushBackoff;
  return ok();
}

std::optional<std::string> OutputHub::history_persistence_error() {
  MutexLock lock(mutex_);
  return flush_error_;
}

Result<Subscription> OutputHub::subscribe(bool want_screen, std::optional<uint64_t> history_bytes) {
  MutexLock lock(mutex_);
  std::string replay;
  if (want_screen) {
    replay = screen_.snapshot();
    TRY(check_capture_size(replay, "screen snapshot"));
  } else {
    replay = tail_of(history_, history_bytes.value_or(kMaxCaptureBytes));
  }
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
  MutexLock lock(mutex_);
  subscribers_.erase(id);
}

size_t OutputHub::subscriber_count() {
  MutexLock lock(mutex_);
  return subscribers_.size();
}

bool OutputHub::finished() {
  MutexLock lock(mutex_);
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
  auto table = std::move(subscribers_);
  subscribers_.clear();
  for (auto& [id, sender] : table) std::move(sender).terminate(*finish_reason_);
}

void OutputHub::finish(OutputEvent reason) {
  MutexLock lock(mutex_);
  if (!finish_reason_) finish_reason_ = std::move(reason);
  Status flushed = history_.flush();
  if (flushed) flushed = history_.repair_legacy_compatibility();
  if (!flushed) {
    std::string text = flushed.error().to_string();
    log_worker_line(cat("flush history at exit: ", text));
    flush_error_ = std::move(text);
  }
  // screen.txt is an ordinary file the client reads once the worker is
  // gone; it is written in place, not atomically.
  std::string contents = screen_.contents();
  Status written = [&]() -> Status {
    auto fd = TRY(open_file(screen_txt_path_, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    return write_all(fd.get(), contents);
  }();
  if (!written) log_worker_line(cat("write screen.txt at exit: ", written.error().to_string()));
  end_subscribers_locked();
}

void OutputHub::fail_subscribers(std::string message) {
  MutexLock lock(mutex_);
  if (!finish_reason_) finish_reason_ = OutputEvent{OutputEvent::Error{std::move(message)}};
  end_subscribers_locked();
}

}  // namespace vorsa
