// Frames of the control socket.
//
// Every byte on a session's control socket travels inside a frame: a fixed
// 12-byte header, then the payload. No padding, no handshake, no
// resynchronisation: a framing error ends the use of the connection.
//
//   offset size field
//   0      4    magic "VRS1"
//   4      1    frame type: 1 JSON (one compact JSON document),
//                           2 data (raw bytes),
//                           3 reserved (read like any other; ends an attach stream)
//   5      3    flags, all zero
//   8      4    payload length, unsigned, big-endian, at most kMaxFrameBytes
//
// The next frame follows the payload immediately. read_frame never reads
// past the frame it returns (no read buffer), so a connection can be handed
// from one reader to another between frames; a FrameReader reads ahead and
// keeps the connection to itself, for streams read until they end.
//
// Two threads writing one socket must hold one lock across each whole frame:
// a frame the socket does not take at once goes out in several writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.hpp"

namespace vorsa {

constexpr size_t kFrameHeaderBytes = 12;
constexpr uint32_t kMaxFrameBytes = 16777216;  // 16 MiB, inclusive, on both sides

constexpr uint8_t kJsonFrame = 1;
constexpr uint8_t kDataFrame = 2;
constexpr uint8_t kReservedFrame = 3;

struct Frame {
  std::string payload;     // exactly the payload bytes
  uint8_t frame_type = 0;  // 1, 2 or 3 in a frame read_frame returned
};

// The 12 header bytes for a payload of `len` bytes (len must fit the limit).
std::string frame_header(uint8_t frame_type, uint32_t len);

// Reads one frame. nullopt when the peer closed before the first header
// byte. Framing errors are ErrorKind::protocol; an end of stream inside a
// frame is ErrorKind::eof; I/O failures (a receive time-out included) are
// the system's errors.
Result<std::optional<Frame>> read_frame(int fd);

// A frame read by FrameReader: the payload lies in the reader's buffer.
struct FrameView {
  std::string_view payload;
  uint8_t frame_type = 0;
};

// Reads a connection's frames through a buffer of its own: one read takes
// in whatever has arrived, often several frames or a frame whole, where
// read_frame needs three reads for each. It reads past the frame it
// returns, so the connection must not be read by anybody else afterwards.
// The same ends and errors as read_frame (a receive time-out set on the
// socket when the reader is made included).
//
// It waits for input in poll(), never asleep in read(): a socket's reader
// asleep in read() is also woken, for nothing, each time the peer takes in
// what this side's writer sent, and waking a thread on an idle processor
// costs the peer that wakes it.
class FrameReader {
 public:
  static constexpr size_t kInitialBytes = 65536;

  explicit FrameReader(int fd);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame, its payload valid until the next call.
  Result<std::optional<FrameView>> next();

 private:
  // The payload length of the frame at the front of the buffer, once its
  // header is in; a framing error as read_frame's.
  Result<std::optional<size_t>> buffered_frame_bytes() const;
  // One read into the buffer's free room: 0 at the end of the stream.
  Result<size_t> fill();

  int fd_;
  int wait_ms_ = -1;    // the receive time-out, -1 for none
  bool socket_ = true;  // else read() after poll()
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  size_t end_ = 0;
};

// Writes one frame completely, header and payload in one system call when
// the socket takes it all. A payload above kMaxFrameBytes is refused before
// anything is written. Never raises SIGPIPE on a socket.
Status write_frame(int fd, uint8_t frame_type, std::string_view payload);

// Sends as much of one frame as the socket takes at once, never waiting:
// how many of its bytes (the header's first) went out, 0 when none would.
// Other failures of the socket are errors. Never raises SIGPIPE.
Result<size_t> send_frame_now(int fd, uint8_t frame_type, std::string_view payload);
// The bytes of that frame after its first `sent`: what is left to write.
std::string frame_rest(uint8_t frame_type, std::string_view payload, size_t sent);

// Writes a message record (anything with `std::string encode() const`
// giving its compact JSON) as one JSON frame.
template <typename M>
Status write_json(int fd, const M& message) {
  return write_frame(fd, kJsonFrame, message.encode());
}

// Decodes a JSON frame as the record M (anything with a static
// `Result<M> decode(std::string_view)`). The frame, and its buffer, is
// consumed whether or not decoding succeeds.
template <typename M>
Result<M> frame_json(Frame frame) {
  Frame owned = std::move(frame);
  if (owned.frame_type != kJsonFrame) return Error("expected JSON frame", ErrorKind::protocol);
  return M::decode(owned.payload);
}

}  // namespace vorsa
