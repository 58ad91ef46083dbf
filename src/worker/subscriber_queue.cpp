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
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
  }
  channel_->changed.notify_all();
  channel_.reset();
}

bool SubscriberSender::try_event(OutputEvent event) {
  if (!channel_) return false;
  std::unique_lock lock(channel_->mutex);
  if (channel_->receiver_gone) return false;
  if (channel_->events.size() >= kSubscriberEventCapacity) {
    if (!channel_->control) channel_->control = OutputEvent{OutputEvent::Error{kFellBehindMessage}};
    lock.unlock();
    channel_->changed.notify_all();
    return false;
  }
  channel_->events.push_back(std::move(event));
  lock.unlock();
  channel_->changed.notify_all();
  return true;
}

void SubscriberSender::terminate(OutputEvent event) && {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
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
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->events.clear();
    channel_->control.reset();
  }
  // Released only after the unlock: this may be the channel's last owner.
  channel_.reset();
}

namespace {
// Takes what is ready: queued events first, then the final event.
std::optional<OutputEvent> take_ready(detail::SubscriberChannel& c) {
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
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] {
    return !channel_->events.empty() || channel_->control || channel_->sender_gone;
  });
  return take_ready(*channel_);
}

std::optional<OutputEvent> OutputReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait_for(lock, timeout, [&] {
    return !channel_->events.empty() || channel_->control || channel_->sender_gone;
  });
  return take_ready(*channel_);
}

std::pair<SubscriberSender, OutputReceiver> make_subscriber_channel() {
  auto channel = std::make_shared<detail::SubscriberChannel>();
  return {SubscriberSender(channel), OutputReceiver(channel)};
}

}  // namespace vorsa
