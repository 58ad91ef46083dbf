// A queue between threads: any number of sending ends (a copy is one more),
// one receiving end; unbounded, so that a send never blocks.
//
// The receiver learns when no sending end is left (`disconnected`), and a
// sender when the receiving end is gone: its value is given back. Values
// still queued when the receiving end goes are released with it, outside
// the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "lib/base/mutex.hpp"

namespace vorsa {

namespace detail {
template <class T>
struct ChannelState {
  Mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue VORSA_GUARDED_BY(mutex);
  size_t senders VORSA_GUARDED_BY(mutex) = 0;
  bool receiver_open VORSA_GUARDED_BY(mutex) = true;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { join(); }
  ChannelSender(const ChannelSender& o) : state_(o.state_) { join(); }
  ChannelSender(ChannelSender&& o) noexcept : state_(std::move(o.state_)) {}
  ChannelSender& operator=(const ChannelSender&) = delete;
  ChannelSender& operator=(ChannelSender&& o) noexcept {
    if (this != &o) {
      leave();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~ChannelSender() { leave(); }

  // Queues `value`; never blocks. When the receiving end is gone the value
  // is given back.
  std::optional<T> send(T value) {
    {
      MutexLock lock(state_->mutex);
      if (!state_->receiver_open) return value;
      state_->queue.push_back(std::move(value));
    }
    state_->changed.notify_all();
    return std::nullopt;
  }

 private:
  void join() {
    MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  void leave() {
    if (!state_) return;
    {
      MutexLock lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) = delete;
  ~ChannelReceiver() {
    if (!state_) return;
    std::deque<T> left;
    {
      MutexLock lock(state_->mutex);
      state_->receiver_open = false;
      left.swap(state_->queue);
    }
    // `left` releases its values here, outside the lock.
  }

  struct Received {
    std::optional<T> value;
    bool disconnected = false;  // no value, and no sending end is left
  };
  // The next value, waiting at most `limit` (none: without limit); neither
  // a value nor disconnected: the wait timed out.
  Received receive(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    MutexLock lock(state_->mutex);
    auto ready = [&]() VORSA_REQUIRES(state_->mutex) { return !state_->queue.empty() || state_->senders == 0; };
    if (limit) {
      lock.wait_for(state_->changed, *limit, ready);
    } else {
      lock.wait(state_->changed, ready);
    }
    if (state_->queue.empty()) return {std::nullopt, state_->senders == 0};
    Received got{std::move(state_->queue.front()), false};
    state_->queue.pop_front();
    return got;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace vorsa
