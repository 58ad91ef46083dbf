#include "worker/subscriber_queue.hpp"

#include <algorithm>

#include "lib/base/integer.hpp"
#include "lib/base/test_seams.hpp"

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

namespace {

// The most output one queued event gathers: kSubscriberMergeBytes, or in a
// test build less when VORSA_TEST_SUBSCRIBER_MERGE_BYTES says so, so that an
// end-to-end test can fill a client's queue with little output.
size_t merge_limit() {
  static const size_t limit =
      test_seam_number("VORSA_TEST_SUBSCRIBER_MERGE_BYTES", kSubscriberMergeBytes - 1).value_or(kSubscriberMergeBytes);
  return limit;
}

// With the channel locked: false when the client is gone or fell behind
// (told so); else the slot for the next event.
OutputEvent* next_slot(detail::SubscriberChannel& c, bool& fell_behind) {
  if (c.receiver_gone) return nullptr;
  if (c.queued >= kSubscriberEventCapacity) {
    if (!c.control) c.control = OutputEvent{OutputEvent::Error{kFellBehindMessage, true}};
    fell_behind = true;
    return nullptr;
  }
  return &c.events[(c.head + c.queued) % kSubscriberEventCapacity];
}

}  // namespace

bool SubscriberSender::try_event(OutputEvent event) {
  if (!channel_) return false;
  std::unique_lock lock(channel_->mutex);
  bool fell_behind = false;
  OutputEvent* slot = next_slot(*channel_, fell_behind);
  if (slot) {
    *slot = std::move(event);
    ++channel_->queued;
  }
  lock.unlock();
  if (slot || fell_behind) channel_->changed.notify_all();
  return slot != nullptr;
}

namespace {

bool is_merge_buffer(const std::string& b) {
  return b.capacity() >= kSubscriberMergeBytes && b.capacity() - kSubscriberMergeBytes <= kSubscriberSpareBytes;
}

// With the channel locked: keeps a buffer for a later offer when it is one
// worth keeping and there is room for it; else leaves it to the caller, to
// be freed once the lock is released.
void keep_spare(detail::SubscriberChannel& c, std::string& buffer) {
  if (c.receiver_gone || buffer.capacity() == 0) return;
  buffer.clear();
  if (buffer.capacity() <= kSubscriberSpareBytes) {
    if (c.spare.size() < kSubscriberEventCapacity) c.spare.push_back(std::move(buffer));
  } else if (is_merge_buffer(buffer) && c.merge_spare.size() < kSubscriberMergeSpares) {
    c.merge_spare.push_back(std::move(buffer));
  }
}

// With the channel locked: appends `bytes` to the newest queued event when
// that is output with room for them. The receiver was woken for that event
// already. A buffer the event outgrew and that is not kept is left in
// `outgrown`.
bool merge_into_last(detail::SubscriberChannel& c, std::string_view bytes, std::string& outgrown) {
  if (c.receiver_gone || c.queued == 0) return false;
  auto* last = std::get_if<OutputEvent::Data>(&c.events[(c.head + c.queued - 1) % kSubscriberEventCapacity].value);
  if (!last || last->bytes.size() + bytes.size() > merge_limit()) return false;
  std::string& b = last->bytes;
  if (b.capacity() < b.size() + bytes.size()) {
    // Grown once to the whole cap (a fresh string reserves exactly what it
    // is asked), into a buffer an earlier merge left when there is one.
    std::string grown;
    if (!c.merge_spare.empty()) {
      grown = std::move(c.merge_spare.back());
      c.merge_spare.pop_back();
    } else {
      grown.reserve(kSubscriberMergeBytes);
    }
    grown.append(b);
    b.swap(grown);
    keep_spare(c, grown);
    outgrown = std::move(grown);
  }
  b.append(bytes);
  return true;
}

bool direct_open(const detail::SubscriberChannel& c) {
  return c.direct && !c.receiver_gone && c.queued == 0 && !c.control;
}

// With the channel locked: writes `bytes` through the waiting receiver's
// sink when nothing is queued before them. False when they are still to be
// queued; `woken` when what the sink left over was queued for the receiver.
bool write_directly(detail::SubscriberChannel& c, std::string_view bytes, bool& woken) {
  if (!direct_open(c)) return false;
  std::optional<std::string> rest = c.direct->write_now(bytes);
  if (!rest) return false;
  if (!rest->empty()) {
    c.events[c.head] = OutputEvent{OutputEvent::Rest{std::move(*rest)}};
    c.queued = 1;
    woken = true;
  }
  return true;
}

}  // namespace

bool SubscriberSender::try_data(std::string_view bytes) {
  if (!channel_) return false;
  std::string outgrown;  // freed after the unlock
  std::unique_lock lock(channel_->mutex);
  if (merge_into_last(*channel_, bytes, outgrown)) return true;
  bool wake = false;
  if (write_directly(*channel_, bytes, wake)) {
    lock.unlock();
    if (wake) channel_->changed.notify_all();
    return true;
  }
  bool fell_behind = false;
  OutputEvent* slot = next_slot(*channel_, fell_behind);
  if (slot) {
    std::string buffer;
    if (!channel_->spare.empty()) {
      buffer = std::move(channel_->spare.back());
      channel_->spare.pop_back();
    }
    buffer.assign(bytes);
    *slot = OutputEvent{OutputEvent::Data{std::move(buffer)}};
    ++channel_->queued;
  }
  lock.unlock();
  if (slot || fell_behind) channel_->changed.notify_all();
  return slot != nullptr;
}

bool SubscriberSender::writes_directly() const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  return direct_open(*channel_);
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
    for (auto& e : channel_->events) e = OutputEvent{};
    channel_->queued = 0;
    channel_->spare.clear();
    channel_->merge_spare.clear();
    channel_->control.reset();
  }
  // Released only after the unlock: this may be the channel's last owner.
  channel_.reset();
}

namespace {
// Takes what is ready: queued events first, then the final event.
std::optional<OutputEvent> take_ready(detail::SubscriberChannel& c) {
  if (c.queued != 0) {
    OutputEvent e = std::move(c.events[c.head]);
    c.head = (c.head + 1) % kSubscriberEventCapacity;
    --c.queued;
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

std::optional<OutputEvent> OutputReceiver::recv(DirectSink* sink) {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->direct = sink;
  channel_->changed.wait(lock, [&] { return channel_->queued != 0 || channel_->control || channel_->sender_gone; });
  channel_->direct = nullptr;
  return take_ready(*channel_);
}

std::optional<OutputEvent> OutputReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait_for(lock, timeout,
                             [&] { return channel_->queued != 0 || channel_->control || channel_->sender_gone; });
  return take_ready(*channel_);
}

void OutputReceiver::recycle(std::string buffer) {
  if (!channel_ || buffer.capacity() == 0) return;
  if (buffer.capacity() > kSubscriberSpareBytes && !is_merge_buffer(buffer)) return;
  std::lock_guard lock(channel_->mutex);
  keep_spare(*channel_, buffer);
}

std::pair<SubscriberSender, OutputReceiver> make_subscriber_channel() {
  auto channel = std::make_shared<detail::SubscriberChannel>();
  return {SubscriberSender(channel), OutputReceiver(channel)};
}

}  // namespace vorsa
