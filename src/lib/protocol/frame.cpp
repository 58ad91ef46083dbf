#include "lib/protocol/frame.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/sys/fd.hpp"
#include "lib/sys/socket.hpp"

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

namespace {

// The payload length a header announces, once the header passed its checks.
Result<uint32_t> check_header(const unsigned char* h, uint8_t& type) {
  if (h[0] != 'V' || h[1] != 'R' || h[2] != 'S' || h[3] != '1')
    return Error("invalid protocol magic", ErrorKind::protocol);
  if (h[5] != 0 || h[6] != 0 || h[7] != 0) return Error("unsupported frame flags", ErrorKind::protocol);
  type = h[4];
  if (type < kJsonFrame || type > kReservedFrame)
    return Error(cat("unknown frame type ", static_cast<unsigned>(type)), ErrorKind::protocol);
  uint32_t len = (uint32_t{h[8]} << 24) | (uint32_t{h[9]} << 16) | (uint32_t{h[10]} << 8) | uint32_t{h[11]};
  if (len > kMaxFrameBytes) return Error("frame exceeds maximum", ErrorKind::protocol);
  return len;
}

}  // namespace

Result<std::optional<Frame>> read_frame(int fd) {
  unsigned char h[kFrameHeaderBytes];
  // One single-byte read first: a peer that closes between frames is a
  // clean end, not an error.
  size_t got = TRY(read_some(fd, h, 1));
  if (got == 0) return std::optional<Frame>();
  TRY(read_exact(fd, h + 1, kFrameHeaderBytes - 1));

  Frame frame;
  const uint32_t len = TRY(check_header(h, frame.frame_type));
  // Allocate only now that the length passed the limit, at its exact size.
  if (len > 0) {
    frame.payload.assign(len, '\0');
    TRY(read_exact(fd, frame.payload.data(), len));
  }
  return std::optional<Frame>(std::move(frame));
}

namespace {
// A buffer grown for a large frame goes back to the initial size once it
// is empty when it grew past this; smaller ones are kept for the next.
constexpr size_t kKeptReaderBytes = size_t{2} << 20;
}  // namespace

FrameReader::FrameReader(int fd) : fd_(fd) {
  // Rounded up: a time-out never ends sooner than the socket's would.
  auto timeout = socket_timeout(fd, SO_RCVTIMEO);
  if (!timeout) {
    socket_ = !timeout.error().is_os(ENOTSOCK);
  } else if (timeout->count() > 0) {
    wait_ms_ = static_cast<int>(std::min<int64_t>(timeout->count(), INT32_MAX));
  }
}

Result<size_t> FrameReader::fill() {
  char* at = buf_.get() + end_;
  const size_t room = capacity_ - end_;
  for (;;) {
    const ssize_t n = socket_ ? ::recv(fd_, at, room, MSG_DONTWAIT) : ::read(fd_, at, room);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::os(errno);
    struct pollfd p {
      fd_, POLLIN, 0
    };
    const int rc = ::poll(&p, 1, wait_ms_);
    if (rc == 0) return Error::os(EAGAIN);
    if (rc < 0 && errno != EINTR) return Error::os(errno);
  }
}

Result<std::optional<size_t>> FrameReader::buffered_frame_bytes() const {
  if (end_ - begin_ < kFrameHeaderBytes) return std::optional<size_t>();
  uint8_t type = 0;
  const uint32_t len = TRY(check_header(reinterpret_cast<const unsigned char*>(buf_.get() + begin_), type));
  return std::optional<size_t>(kFrameHeaderBytes + len);
}

Result<std::optional<FrameView>> FrameReader::next() {
  for (;;) {
    const size_t have = end_ - begin_;
    const std::optional<size_t> whole = TRY(buffered_frame_bytes());
    if (whole && *whole <= have) {
      const char* at = buf_.get() + begin_;
      begin_ += *whole;
      return std::optional<FrameView>(
          FrameView{std::string_view(at + kFrameHeaderBytes, *whole - kFrameHeaderBytes), static_cast<uint8_t>(at[4])});
    }
    // Room for the whole frame (or at least its header) after what is
    // here, which moves to the front when the room behind it runs short.
    const size_t need = whole.value_or(kFrameHeaderBytes);
    if (have == 0) {
      begin_ = end_ = 0;
      if (capacity_ > kKeptReaderBytes) capacity_ = 0;
    }
    if (capacity_ < need) {
      const size_t size = std::max(need, kInitialBytes);
      auto grown = std::make_unique_for_overwrite<char[]>(size);
      if (have > 0) std::memcpy(grown.get(), buf_.get() + begin_, have);
      buf_ = std::move(grown);
      capacity_ = size;
      begin_ = 0;
      end_ = have;
    } else if (begin_ > 0 && (capacity_ - begin_ < need || capacity_ - end_ < capacity_ / 2)) {
      std::memmove(buf_.get(), buf_.get() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    const size_t got = TRY(fill());
    if (got == 0) {
      if (have == 0) return std::optional<FrameView>();
      return Error(cat("unexpected end of file after ", have, " of ", need, " bytes"), ErrorKind::eof);
    }
    end_ += got;
  }
}

namespace {

// The header and the payload of one frame as the two pieces of a message.
struct FramePieces {
  std::string header;
  struct iovec iov[2];
  struct msghdr msg {};

  FramePieces(uint8_t frame_type, std::string_view payload)
      : header(frame_header(frame_type, static_cast<uint32_t>(payload.size()))) {
    iov[0] = {header.data(), header.size()};
    iov[1] = {const_cast<char*>(payload.data()), payload.size()};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
  }
  FramePieces(const FramePieces&) = delete;
  FramePieces& operator=(const FramePieces&) = delete;

  // Steps over `done` bytes that went out; a partial write resumes inside
  // a piece.
  void advance(size_t done) {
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
};

}  // namespace

Status write_frame(int fd, uint8_t frame_type, std::string_view payload) {
  if (payload.size() > kMaxFrameBytes) return Error(cat("frame too large: ", payload.size()), ErrorKind::invalid_input);
  // Header and payload in one call: the reader is woken once for a whole
  // frame, which a keystroke's round trip through client and worker feels.
  FramePieces frame(frame_type, payload);
  bool socket = true;
  while (frame.msg.msg_iovlen > 0) {
    const ssize_t n = socket ? ::sendmsg(fd, &frame.msg, MSG_NOSIGNAL)
                             : ::writev(fd, frame.msg.msg_iov, static_cast<int>(frame.msg.msg_iovlen));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && socket) {
        socket = false;
        continue;
      }
      return Error::os(errno);
    }
    if (n == 0) return Error::os(EIO);
    frame.advance(static_cast<size_t>(n));
  }
  return ok();
}

Result<size_t> send_frame_now(int fd, uint8_t frame_type, std::string_view payload) {
  if (payload.size() > kMaxFrameBytes) return Error(cat("frame too large: ", payload.size()), ErrorKind::invalid_input);
  FramePieces frame(frame_type, payload);
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &frame.msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return Error::os(errno);
  }
}

std::string frame_rest(uint8_t frame_type, std::string_view payload, size_t sent) {
  if (sent >= kFrameHeaderBytes) return std::string(payload.substr(std::min(sent - kFrameHeaderBytes, payload.size())));
  std::string rest = frame_header(frame_type, static_cast<uint32_t>(payload.size())).substr(sent);
  rest.append(payload);
  return rest;
}

}  // namespace vorsa
