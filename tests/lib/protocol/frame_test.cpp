/*
 * Checks the framing of messages on a stream socket: a 12-byte header of magic, type, flags and
 * payload length, then the payload. Frames enter one end of a socket pair through write_frame,
 * send_frame_now or as raw bytes, and leave the other through read_frame or the buffering
 * FrameReader. Both readers give a frame, an empty optional when the stream ends between frames,
 * or an error for a bad header, an end inside a frame or a receive time-out. A test has to close
 * the sending end before a reader can see the end of the stream.
 */
#include "lib/protocol/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using ::testing::StartsWith;

// Two connected stream sockets. Each end has its own owner, so a test can end the stream by
// resetting one side while the other stays open.
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair";
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  // Sends raw bytes from `a` and closes it, so `b` sees them then the end.
  void send_and_close(std::string_view bytes) {
    // The send finishes before anyone reads, so the bytes must fit the socket's buffer. Callers
    // pass at most a header and a few payload bytes.
    EXPECT_TRUE(send_all(a.get(), bytes));
    a.reset();
  }
};

std::string read_error(std::string_view bytes) {
  SocketPair p;
  p.send_and_close(bytes);
  auto r = read_frame(p.b.get());
  if (r) return r->has_value() ? "<frame>" : "<none>";
  return r.error().to_string();
}

// The same through a FrameReader.
std::string reader_error(std::string_view bytes) {
  SocketPair p;
  p.send_and_close(bytes);
  FrameReader reader(p.b.get());
  auto r = reader.next();
  if (r) return r->has_value() ? "<frame>" : "<none>";
  return r.error().to_string();
}

// Builds a header from arbitrary fields, including ones no valid frame has. The flags come as a
// view with their own length, because they usually hold zero bytes that would end a C string.
std::string header(std::string_view magic, uint8_t type, std::string_view flags, uint32_t len) {
  std::string h(magic);
  h.push_back(static_cast<char>(type));
  h.append(flags);
  // High byte first: a length of 5 becomes 00 00 00 05.
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>(len >> s));
  return h;
}

TEST(Frame, DataFrameHeaderIsGoldenBytes) {
  SocketPair p;
  ASSERT_TRUE(write_frame(p.a.get(), kDataFrame, "hello"));
  p.a.reset();
  auto bytes = read_to_end(p.b.get());
  ASSERT_TRUE(bytes);
  // Written out byte by byte and not built with frame_header, so a change of layout fails here
  // even when writer and reader change together.
  const unsigned char golden[] = {0x56, 0x52, 0x53, 0x31, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05};
  EXPECT_EQ(*bytes, std::string(reinterpret_cast<const char*>(golden), sizeof golden) + "hello");
}

TEST(Frame, ReadsEveryTypeIncludingEmptyPayloadsThenCleanEnd) {
  SocketPair p;
  const std::pair<uint8_t, std::string> frames[] = {
      {kJsonFrame, "{}"}, {kDataFrame, ""}, {kReservedFrame, "x"}, {kReservedFrame, ""}, {kDataFrame, "\0\xff"},
  };
  // Nothing reads until all the frames are written, so together they must fit the socket's buffer.
  for (const auto& [type, payload] : frames) ASSERT_TRUE(write_frame(p.a.get(), type, payload));
  p.a.reset();
  for (const auto& [type, payload] : frames) {
    auto r = read_frame(p.b.get());
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->frame_type, type);
    EXPECT_EQ((*r)->payload, payload);
  }
  auto end = read_frame(p.b.get());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

// Several cases have more than one bad field, and the message shows which check runs first: magic,
// then flags, then type, then length. The first case is wrong in all four and reports the magic.
// No payload follows any header, so an oversized length is refused before the payload is read.
TEST(Frame, ValidatesHeaderFieldsInOrder) {
  const std::string zero3(3, '\0');
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {header("VRS2", 9, "\1\1\1", 0xffffffff), "invalid protocol magic"},
      {header("vrs1", 1, zero3, 0), "invalid protocol magic"},
      {header("VRS1", 9, std::string("\0\0\1", 3), 0xffffffff), "unsupported frame flags"},
      {header("VRS1", 1, std::string("\1\0\0", 3), 0), "unsupported frame flags"},
      {header("VRS1", 0, zero3, 0xffffffff), "unknown frame type 0"},
      {header("VRS1", 4, zero3, 0), "unknown frame type 4"},
      {header("VRS1", 255, zero3, 0), "unknown frame type 255"},
      {header("VRS1", 2, zero3, kMaxFrameBytes + 1), "frame exceeds maximum"},
      {header("VRS1", 2, zero3, 0xffffffff), "frame exceeds maximum"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.bytes), c.message);
    EXPECT_EQ(reader_error(c.bytes), c.message);
  }
}

TEST(Frame, EndOfStreamInsideAFrameIsAnError) {
  const std::string full = header("VRS1", 2, std::string(3, '\0'), 4) + "abcd";
  // The frame has 16 bytes. Cuts 1 to 11 end inside the header, 12 ends right after it, and 13 to
  // 15 end inside the payload. A cut at 0 would be a clean end, which the last two checks cover.
  for (size_t cut = 1; cut < full.size(); ++cut) {
    SocketPair p;
    p.send_and_close(full.substr(0, cut));
    auto r = read_frame(p.b.get());
    ASSERT_FALSE(r) << "cut at " << cut;
    EXPECT_EQ(r.error().kind(), ErrorKind::eof) << "cut at " << cut;
    SocketPair q;
    q.send_and_close(full.substr(0, cut));
    FrameReader reader(q.b.get());
    auto buffered = reader.next();
    ASSERT_FALSE(buffered) << "cut at " << cut;
    EXPECT_EQ(buffered.error().kind(), ErrorKind::eof) << "cut at " << cut;
  }
  EXPECT_EQ(read_error(""), "<none>");
  EXPECT_EQ(reader_error(""), "<none>");
}

TEST(FrameReader, FramesComeOutWholeHoweverTheReadsCutThem) {
  // The stream goes out in pieces, each only once the one before it has
  // been read, so that no read takes in more than one: pieces that cut it
  // at many places, or small ones. The frames: every type, empty payloads,
  // one larger than the reader's first buffer, then small ones after it.
  const std::vector<std::pair<uint8_t, std::string>> frames = {
      {kJsonFrame, "{}"},
      {kDataFrame, ""},
      {kReservedFrame, "x"},
      {kDataFrame, std::string(FrameReader::kInitialBytes * 2 + 5, 'q')},
      {kDataFrame, std::string("\0\xff", 2)},
      {kJsonFrame, "{\"a\":1}"},
  };
  std::string stream;
  for (const auto& [type, payload] : frames)
    stream += frame_header(type, static_cast<uint32_t>(payload.size())) + payload;
  // Sends the stream in the given pieces from a second thread while this one reads, and expects
  // the same frames and then a clean end. The pieces must add up to the whole stream.
  auto check = [&](const std::vector<size_t>& pieces, const std::string& what) {
    SocketPair p;
    std::thread writer([&] {
      size_t at = 0;
      for (size_t n : pieces) {
        // FIONREAD counts the bytes still waiting at the reading end; zero means the piece before
        // has been taken in.
        const bool read = test::wait_until([&] {
          int queued = -1;
          // A reader that gave up fails the send that follows.
          return ::ioctl(p.b.get(), FIONREAD, &queued) != 0 || queued == 0;
        });
        if (!read || !send_all(p.a.get(), std::string_view(stream).substr(at, n))) break;
        at += n;
      }
      p.a.reset();
    });
    // A failed ASSERT returns from the enclosing function. Inside this lambda it skips only the
    // remaining reads, so the writer is still joined; destroying a joinable std::thread would end
    // the program.
    [&] {
      FrameReader reader(p.b.get());
      for (const auto& [type, payload] : frames) {
        auto r = reader.next();
        ASSERT_TRUE(r && r->has_value()) << what;
        EXPECT_EQ((*r)->frame_type, type) << what;
        EXPECT_TRUE((*r)->payload == payload) << what << ": " << (*r)->payload.size() << " bytes";
      }
      auto end = reader.next();
      ASSERT_TRUE(end) << what;
      EXPECT_FALSE(end->has_value()) << what;
    }();
    // If the reader stopped early, closing its end makes the writer's next call fail, so the join
    // does not wait for data to be read.
    p.b.reset();
    writer.join();
  };
  // Where the large frame starts: 14 bytes for the first frame, 12 for the empty one and 13 for
  // the third make 39.
  const size_t large_at = 12 + 2 + 12 + 12 + 1;
  const size_t large_end = large_at + 12 + frames[3].second.size();
  // Cuts in and around the small frames and the large one's edges.
  std::vector<size_t> cuts;
  // Runs to 53, which takes in the large frame's header and the first two bytes of its payload.
  for (size_t cut = 1; cut <= large_at + 14; ++cut) cuts.push_back(cut);
  for (size_t cut = large_end - 3; cut < stream.size(); ++cut) cuts.push_back(cut);
  // One more cut inside the large payload, after as many bytes of it as the reader's first buffer
  // holds.
  cuts.push_back(large_at + 12 + FrameReader::kInitialBytes);
  for (size_t cut : cuts) check({cut, stream.size() - cut}, cat("cut at ", cut));
  check({stream.size()}, "one piece");
  std::vector<size_t> small;
  for (size_t at = 0; at < stream.size();) {
    // Single bytes near the small frames and the large one's edges, 4096 at a time inside the
    // large payload. This keeps the number of pieces down, as each waits for the one before.
    const bool edge = at < large_at + 20 || at + 20 > large_end;
    const size_t n = std::min<size_t>(edge ? 1 : 4096, stream.size() - at);
    small.push_back(n);
    at += n;
  }
  check(small, "small pieces");
}

TEST(Frame, ReceiveTimeOutIsAnErrorNotAnEnd) {
  SocketPair p;
  // Zero seconds and 10000 microseconds, so each silent read costs about 10 ms.
  timeval tv{0, 10000};
  ASSERT_EQ(::setsockopt(p.b.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  auto idle = read_frame(p.b.get());
  ASSERT_FALSE(idle);
  // EAGAIN is what a receive reports when SO_RCVTIMEO runs out. The sending end is still open, so
  // this must not look like an end of stream.
  EXPECT_TRUE(idle.error().is_os(EAGAIN)) << idle.error().to_string();
  // Also inside a frame: half a header, then silence.
  ASSERT_TRUE(send_all(p.a.get(), "VRS1\2"));
  auto torn = read_frame(p.b.get());
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().is_os(EAGAIN)) << torn.error().to_string();
  // A FrameReader made while the time-out is set keeps it, inside a frame
  // (the half header above) and between frames.
  SocketPair q;
  ASSERT_EQ(::setsockopt(q.b.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  FrameReader reader(q.b.get());
  auto between = reader.next();
  ASSERT_FALSE(between);
  EXPECT_TRUE(between.error().is_os(EAGAIN)) << between.error().to_string();
  ASSERT_TRUE(send_all(q.a.get(), "VRS1\2"));
  auto inside = reader.next();
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().is_os(EAGAIN)) << inside.error().to_string();
}

TEST(Frame, NeverReadsPastTheFrameItReturns) {
  SocketPair p;
  ASSERT_TRUE(write_frame(p.a.get(), kJsonFrame, "{\"a\":1}"));
  ASSERT_TRUE(write_frame(p.a.get(), kDataFrame, "tail"));
  p.a.reset();
  auto first = read_frame(p.b.get());
  ASSERT_TRUE(first && first->has_value());
  // Reads the socket directly: the second frame must still be there in full, header included. A
  // reader that fetched ahead would have taken part of it.
  auto rest = read_to_end(p.b.get());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, frame_header(kDataFrame, 4) + "tail");
}

TEST(Frame, LargestPayloadPassesBothWaysAndOneMoreIsRefused) {
  SocketPair p;
  std::string big(kMaxFrameBytes, 'z');
  Status written, refused;
  // The largest payload, 16777216 bytes, is more than the socket buffers, so writing it on this
  // thread would block before the read began.
  std::thread writer([&] {
    written = write_frame(p.a.get(), kDataFrame, big);
    refused = write_frame(p.a.get(), kDataFrame, big + "!");
    p.a.reset();
  });
  auto r = read_frame(p.b.get());
  if (!r || !r->has_value()) p.b.reset();  // unblock the writer before joining
  writer.join();
  // The writer thread sets both results, so they are looked at only after the join.
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "frame too large: 16777217");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->payload.size(), kMaxFrameBytes);
  EXPECT_TRUE((*r)->payload == big);
  // The refused frame wrote nothing: the stream ends cleanly.
  auto end = read_frame(p.b.get());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(Frame, SendingNowTakesWhatTheSocketHasRoomForAndNeverWaits) {
  SocketPair p;
  const int small = 8192;
  // A small send buffer fills after a few frames of 3012 bytes, as nothing reads meanwhile.
  ASSERT_EQ(::setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string payload(3000, 'p');
  const std::string frame = frame_header(kDataFrame, 3000) + payload;
  // Whole frames while there is room, then part of one, then nothing.
  std::string sent;
  size_t last = frame.size();
  for (int i = 0; i < 1000 && last != 0; ++i) {
    auto n = send_frame_now(p.a.get(), kDataFrame, payload);
    ASSERT_TRUE(n) << n.error().to_string();
    ASSERT_LE(*n, frame.size());
    // A short send must take less than the one before it: 3012, 3012, 1500, 0 passes, while 1500
    // after 1500 fails. Zero ends the loop.
    if (*n < frame.size()) {
      ASSERT_LT(*n, last) << "a part after a part";
    }
    // A cut frame is not completed here, so the sent bytes may end in the middle of one. They are
    // compared as plain bytes below, not read as frames.
    sent += frame.substr(0, *n);
    last = *n;
  }
  ASSERT_EQ(last, 0u);
  EXPECT_GE(sent.size(), frame.size());
  // What is left of a frame after any part of it.
  for (size_t n : {size_t{0}, size_t{1}, size_t{11}, size_t{12}, size_t{13}, frame.size() - 1, frame.size()}) {
    EXPECT_EQ(frame.substr(0, n) + frame_rest(kDataFrame, payload, n), frame) << n;
  }
  // The reader gets exactly what was reported sent.
  p.a.reset();
  auto got = read_to_end(p.b.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sent);
}

TEST(Frame, WriteToClosedPeerFailsWithoutSignal) {
  // Default disposition, so a SIGPIPE would end this test program.
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  SocketPair p;
  p.b.reset();
  auto r = write_frame(p.a.get(), kDataFrame, "lost");
  auto now = send_frame_now(p.a.get(), kDataFrame, "lost");
  ::sigaction(SIGPIPE, &old, nullptr);
  // The checks wait until the old disposition is back, since a failing ASSERT would leave the test
  // without restoring it.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_os(EPIPE)) << r.error().to_string();
  ASSERT_FALSE(now);
  EXPECT_TRUE(now.error().is_os(EPIPE)) << now.error().to_string();
}

// The least that frame_json and write_json need of a type. It takes any text, so a failure in the
// test below comes from the frame's type or size and not from parsing.
struct Raw {
  std::string text;
  std::string encode() const { return text; }
  static Result<Raw> decode(std::string_view payload) { return Raw{std::string(payload)}; }
};

TEST(Frame, FrameJsonNeedsAJsonFrame) {
  auto r = frame_json<Raw>(Frame{"{}", kDataFrame});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "expected JSON frame");
  EXPECT_EQ(frame_json<Raw>(Frame{"{}", kJsonFrame})->text, "{}");

  SocketPair p;
  // Nothing reads the other end, so the size has to be refused before the payload goes out, or the
  // write would block.
  auto too_big = write_json(p.a.get(), Raw{std::string(kMaxFrameBytes + 1, ' ')});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "frame too large: 16777217");
}

}  // namespace
}  // namespace vorsa
