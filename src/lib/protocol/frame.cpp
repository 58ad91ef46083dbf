#include "lib/protocol/frame.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "lib/sys/fd.hpp"

namespace vorsa {

namespace {
constexpr char kMagic[4] = {'V', 'R', 'S', '1'};
}

std::string frame_header(uint8_t frame_type, uint32_t len) {
  std::string h(kFrameHeaderBytes, '\0');
  h.replace(0, 4, kMagic, 4);
  h[4] = static_cast<char>(frame_type);
  h[8] = static_cast<char>(len >> 24);
  h[9] = static_cast<char>(len >> 16);
  h[10] = static_cast<char>(len >> 8);
  h[11] = static_cast<char>(len);
  return h;
}

Result<std::optional<Frame>> read_frame(int fd) {
  unsigned char h[kFrameHeaderBytes];
  // One single-byte read first: a peer that closes between frames is a
  // clean end, not an error.
  size_t got = TRY(read_some(fd, h, 1));
  if (got == 0) return std::optional<Frame>();
  TRY(read_exact(fd, h + 1, kFrameHeaderBytes - 1));

  if (h[0] != 'V' || h[1] != 'R' || h[2] != 'S' || h[3] != '1')
    return Error("invalid protocol magic", ErrorKind::protocol);
  if (h[5] != 0 || h[6] != 0 || h[7] != 0) return Error("unsupported frame flags", ErrorKind::protocol);
  uint8_t type = h[4];
  if (type < kJsonFrame || type > kReservedFrame)
    return Error(cat("unknown frame type ", static_cast<unsigned>(type)), ErrorKind::protocol);
  uint32_t len = (uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 8) | uint32_t{h[11]};
  if (len > kMaxFrameBytes) return Error("frame exceeds maximum", ErrorKind::protocol);

  // Allocate only now that the length passed the limit, at its exact size.
  Frame frame;
  frame.frame_type = type;
  if (len > 0) {
    frame.payload.assign(len, '\0');
    TRY(read_exact(fd, frame.payload.data(), len));
  }
  return std::optional<Frame>(std::move(frame));
}

Status write_frame(int fd, uint8_t frame_type, std::string_view payload) {
  if (payload.size() > kMaxFrameBytes) return Error(cat("frame too large: ", payload.size()), ErrorKind::invalid_input);
  const std::string header = frame_header(frame_type, static_cast<uint32_t>(payload.size()));
  // Header and payload in one call: the reader is woken once for a whole
  // frame, which a keystroke's round trip through client and worker feels.
  struct iovec iov[2] = {{const_cast<char*>(header.data()), header.size()},
                         {const_cast<char*>(payload.data()), payload.size()}};
  struct msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  bool socket = true;
  while (msg.msg_iovlen > 0) {
    const ssize_t n =
        socket ? ::sendmsg(fd, &msg, MSG_NOSIGNAL) : ::writev(fd, msg.msg_iov, static_cast<int>(msg.msg_iovlen));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && socket) {
        socket = false;
        continue;
      }
      return Error::os(errno);
    }
    if (n == 0) return Error::os(EIO);
    // Step over what went out; a partial write resumes inside a piece.
    size_t done = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && done >= msg.msg_iov[0].iov_len) {
      done -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + done;
      msg.msg_iov[0].iov_len -= done;
    }
  }
  return ok();
}

Status FrameWriter::write_frame(uint8_t frame_type, std::string_view payload) {
  std::lock_guard lock(mu_);
  return vorsa::write_frame(fd_, frame_type, payload);
}

}  // namespace vorsa
