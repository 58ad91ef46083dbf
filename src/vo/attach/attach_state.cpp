#include "vo/attach/attach_state.hpp"

#include "lib/protocol/frame.hpp"

namespace vorsa {

Status AttachSocket::send_frame(uint8_t frame_type, std::string_view payload) {
  MutexLock lock(mu_);
  return write_frame(fd_.get(), frame_type, payload);
}

void AttachSocket::shutdown() {
  MutexLock lock(mu_);
  // Fails only on a connection that is not connected any more: ended
  // already, as it was asked to be.
  if (fd_) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

UniqueFd AttachSocket::exchange(UniqueFd fd) {
  MutexLock lock(mu_);
  return std::exchange(fd_, std::move(fd));
}

}  // namespace vorsa
