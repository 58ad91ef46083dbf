#include "vo/attach_state.hpp"

#include "lib/protocol/frame.hpp"

namespace vorsa {

namespace {
// Below this a frame goes out as one write: a keystroke then reaches the
// worker as one segment, read by one wake-up there.
constexpr size_t kSingleWriteBytes = 64 * 1024;
}  // namespace

Status AttachSocket::send_frame(uint8_t frame_type, std::string_view payload) {
  MutexLock lock(mu_);
  if (payload.size() > kSingleWriteBytes) return write_frame(fd_.get(), frame_type, payload);
  std::string bytes = frame_header(frame_type, static_cast<uint32_t>(payload.size()));
  bytes.append(payload);
  return send_all(fd_.get(), bytes);
}

void AttachSocket::shutdown() {
  MutexLock lock(mu_);
  if (fd_) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

UniqueFd AttachSocket::exchange(UniqueFd fd) {
  MutexLock lock(mu_);
  return std::exchange(fd_, std::move(fd));
}

}  // namespace vorsa
