#include "worker/subscriber_queue.hpp"

namespace vorsa {

SubscriberSender& SubscriberSender::operator=(SubscriberSender&& o) noexcept {
  if (this != &o) {
    close();
    channel_ = std::move(o.channel_);
  }
  return *this;
}

void SubscriberSender::close() {
  if (!channel_) return;
  {
    MutexLock lock(channel_->mutex);
    channel_->sender_gone = true;
  }
  channel_->changed.notify_all();
  channel_.reset();
}

bool SubscriberSender::try_event(OutputEvent event) {
  if (!channel_) return false;
  bool queued;
  {
    MutexLock lock(channel_->mutex);
    if (channel_->receiver_gone) return false;
    queued = channel_->events.size() < kSubscriberEventCapacity;
    if (queued) {
      channel_->events.push_back(std::move(event));
    } else if (!channel_->control) {
      channel_->control = OutputEvent{OutputEvent::Error{kFellBehindMessage}};
    }
  }
  channel_->changed.notify_all();
  return queued;
}

void SubscriberSender::terminate(OutputEvent event) && {
  if (!channel_) return;
  {
    MutexLock lock(channel_->mutex);
    if (!channel_->receiver_gone && !channel_->control) channel_->control = std::move(event);
  }
  close();
}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& o) noexcept {
  if (this != &o) {
    close();
    channel_ = std::move(o.channel_);
  }
  return *this;
}

void OutputReceiver::close() {
  if (!channel_) return;
  {
    MutexLock lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->events.clear();
    channel_->control.reset();
  }
  // Released only after the unlock: this may be the channel's last owner.
  channel_.reset();
}

namespace {
// Takes what is ready: queued events first, then the final event.
std::optional<OutputEvent> take_ready(detail::SubscriberChannel& c) VORSA_REQUIRES(c.mutex) {
  if (!c.events.empty()) {
    OutputEvent e = std::move(c.events.front());
    c.events.pop_front();
    return e;
  }
  if (c.control) {
    std::optional<OutputEvent> e = std::move(c.control);
    c.control.reset();
    return e;
  }
  return std::nullopt;
}
}  // namespace

std::optional<OutputEvent> OutputReceiver::recv() {
  if (!channel_) return std::nullopt;
  MutexLock lock(channel_->mutex);
  lock.wait(channel_->changed, [&]() VORSA_REQUIRES(channel_->mutex) {
    return !channel_->events.empty() || channel_->control || channel_->sender_gone;
  });
  return take_ready(*channel_);
}

std::optional<OutputEvent> OutputReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!channel_) return std::nullopt;
  MutexLock lock(channel_->mutex);
  lock.wait_for(channel_->changed, timeout, [&]() VORSA_REQUIRES(channel_->mutex) {
    return !channel_->events.empty() || channel_->control || channel_->sender_gone;
  });
  return take_ready(*channel_);
}

std::pair<SubscriberSender, OutputReceiver> make_subscriber_channel() {
  auto channel = std::make_shared<detail::SubscriberChannel>();
  return {SubscriberSender(channel), OutputReceiver(channel)};
}

}  // namespace vorsa
