// The control-socket client against a small scripted server on a Unix
// socket in the sandbox: each test's server accepts one connection and
// answers (or does not) as the case says.
#include "lib/protocol/control_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "lib/protocol/frame.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// The path must be shorter than sun_path, 108 bytes on Linux, because the zeroed address supplies
// the final NUL. Checks are EXPECT and not ASSERT, as ASSERT cannot be used in a function that
// returns a value.
UniqueFd listen_at(const std::string& path, int backlog = 8) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// What the server saw of the one exchange.
struct Seen {
  // Stays empty when the script reads no request; data is filled by read_request for a send alone.
  std::optional<Request> request;
  std::optional<Frame> data;
};

// Accepts one connection on its own thread and hands it to `script`.
class ScriptedServer {
 public:
  using Script = std::function<void(int conn, Seen& seen)>;

  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if accept has not been reached yet.
  ScriptedServer(const std::string& path, Script script) : listener_(listen_at(path)) {
    thread_ = std::thread([this, script = std::move(script)] {
      // The connection belongs to this lambda and closes when the script returns. That close is
      // the hang-up the client sees.
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) script(conn.get(), seen_);
    });
  }
  // Destroying a std::thread that is still joinable would end the program.
  ~ScriptedServer() { join(); }

  // The server thread writes seen_ without a lock, so tests must read it through here, after the
  // thread has ended. This waits for accept and the script to finish, so a client must have
  // connected first. A second call, such as the destructor's, finds nothing left to join.
  const Seen& join() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  UniqueFd listener_;
  Seen seen_;
  std::thread thread_;
};

// Reads the request (and a data frame when the request is a send).
void read_request(int conn, Seen& seen) {
  auto frame = read_frame(conn);
  // A read can succeed and still hold no frame, which means the peer closed the connection; hence
  // the two checks.
  ASSERT_TRUE(frame && *frame);
  auto request = frame_json<Request>(std::move(**frame));
  ASSERT_TRUE(request) << request.error().to_string();
  seen.request = *request;
  if (std::holds_alternative<op::Send>(request->op)) {
    auto data = read_frame(conn);
    ASSERT_TRUE(data && *data);
    seen.data = std::move(**data);
  }
}

void reply(int conn, const std::string& json_text) { ASSERT_TRUE(write_frame(conn, kJsonFrame, json_text)); }

// Waits until the client hangs up, so that the client alone decides when
// the exchange ends.
void drain(int conn) {
  char buf[256];
  while (::read(conn, buf, sizeof buf) > 0) {
  }
}

class ControlClient : public ::testing::Test {
 protected:
  ControlClient() {
    // The id and the socket path are all that is set; each server listens at this same path.
    record_.id = Uuid::new_v4();
    record_.socket_path = sandbox_.path("c.sock");
  }

  template <class Op>
  Result<ResultOf<Op>> call(const Op& op, std::optional<std::string_view> data = std::nullopt) {
    return rpc(record_, op, data, fast_);
  }
  // The same for any operation, for the cases that only fail.
  Status call_any(const Operation& operation, std::optional<std::string_view> data = std::nullopt) {
    // The visitor is compiled once for each operation in the variant, since call has a different
    // result type for each. TRY passes an error on, and a good result is dropped.
    return std::visit(
        [&](const auto& op) -> Status {
          TRY(call(op, data));
          return ok();
        },
        operation);
  }

  test::Sandbox sandbox_;
  SessionRecord record_;
  // The 300 ms appear again in the expected texts and socket options below, so a change here has
  // to be made there too.
  ControlTimeouts fast_{.connect = 300ms, .io = 300ms};
};

TEST_F(ControlClient, ReturnsTheResultOfAMatchingResponse) {
  ScriptedServer server(record_.socket_path, [](int conn, Seen& seen) {
    read_request(conn, seen);
    // The answer has to repeat the request's id, which is why the script reads the request first.
    reply(conn, Response::success(seen.request->request_id, {{"bytes", 5}}).encode());
  });
  auto got = call(op::Send{5}, "hello");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, ByteCountResult{5});
  const Seen& seen = server.join();
  ASSERT_TRUE(seen.request);
  EXPECT_EQ(seen.request->version, kProtocolVersion);
  EXPECT_EQ(seen.request->session_id, record_.id);
  ASSERT_TRUE(seen.data);
  EXPECT_EQ(seen.data->frame_type, kDataFrame);
  EXPECT_EQ(seen.data->payload, "hello");
}

TEST_F(ControlClient, SendsAnEmptyDataFrameWhenGivenNoBytes) {
  ScriptedServer server(record_.socket_path, [](int conn, Seen& seen) {
    read_request(conn, seen);
    reply(conn, Response::success(seen.request->request_id, nullptr).encode());
  });
  // An empty view is not the same as no data: the optional holds a value, so a data frame of
  // length 0 is sent. The script waits for that frame before it replies.
  auto got = call(op::Send{0}, std::string_view());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, ByteCountResult{});  // a result of null: nothing taken
  const Seen& seen = server.join();
  ASSERT_TRUE(seen.data);
  EXPECT_EQ(seen.data->payload, "");
}

TEST_F(ControlClient, OversizedDataIsRefusedBeforeItIsSent) {
  ScriptedServer server(record_.socket_path, [](int conn, Seen& seen) {
    auto frame = read_frame(conn);
    if (frame && *frame) seen.request = frame_json<Request>(std::move(**frame)).value_or(Request{});
    auto next = read_frame(conn);  // the client hangs up instead of sending data
    // A read that succeeds without a frame is a clean end of the connection, which shows that no
    // part of the data was sent.
    EXPECT_TRUE(next && !*next);
  });
  // One byte over the limit. It goes along with a ping, so the size check does not depend on the
  // operation being a send.
  const std::string big(kMaxFrameBytes + 1, 'x');
  auto got = call(op::Ping{}, big);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), cat("frame too large: ", big.size()));
}

// Each case answers the request in its own wrong way.
TEST_F(ControlClient, RefusesResponsesThatDoNotAnswerThisRequest) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& request_id)> answer;
    std::string error;
  };
  // Each answer is wrong in one respect. The version 2 answer, for instance, carries the right
  // request id and a result, so only its version can cause the error.
  const std::vector<Case> cases{
      {"another request id, even when ok",
       [](const std::string&) {
         return Response::success(Uuid::new_v4().to_string(), {{"x", 1}}).encode();
       },
       "response request id mismatch"},
      {"another protocol version",
       [](const std::string& id) {
         return cat(R"({"version":2,"request_id":")", id, R"(","ok":true,"result":{"x":1}})");
       },
       "unsupported response version 2"},
      {"refused without a message",
       [](const std::string& id) { return cat(R"({"version":1,"request_id":")", id, R"(","ok":false})"); },
       "request failed"},
      {"refused with the worker's message",
       [](const std::string& id) { return Response::error(id, "data length mismatch").encode(); },
       "data length mismatch"},
      {"not a response", [](const std::string&) { return std::string(R"({"version":1})"); },
       "missing field `request_id`"},
  };
  // Every round binds the same path, and bind fails on a path that exists, so the socket file of
  // the round before is removed first. In the first round there is none and the failed unlink does
  // not matter.
  for (const auto& c : cases) {
    ::unlink(record_.socket_path.c_str());
    ScriptedServer server(record_.socket_path, [&](int conn, Seen& seen) {
      read_request(conn, seen);
      reply(conn, c.answer(seen.request->request_id));
    });
    auto got = call(op::Status{});
    ASSERT_FALSE(got) << c.name;
    // The expected text may sit inside a longer message, so it is searched for and not compared
    // whole.
    EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << c.name << ": " << got.error().to_string();
  }
}

TEST_F(ControlClient, DataFrameInsteadOfResponseIsNotJson) {
  ScriptedServer server(record_.socket_path, [](int conn, Seen& seen) {
    read_request(conn, seen);
    // The payload is not valid JSON either, but the error names the frame type, so the type is
    // checked before any parsing.
    ASSERT_TRUE(write_frame(conn, kDataFrame, "raw"));
  });
  auto got = call(op::Ping{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "expected JSON frame");
}

TEST_F(ControlClient, ServerThatClosesAtOnce) {
  ScriptedServer server(record_.socket_path, [](int, Seen&) {});
  auto got = call(op::Ping{});
  ASSERT_FALSE(got);
  // The request write may race the close; either way no response came.
  const std::string text = got.error().to_string();
  // Writing to a closed peer gives EPIPE, and a peer that closes with the request still unread can
  // give ECONNRESET.
  EXPECT_TRUE(text == "worker closed connection" || got.error().is_os(EPIPE) || got.error().is_os(ECONNRESET)) << text;
}

TEST_F(ControlClient, ServerThatClosesAfterTheRequest) {
  // Reading the whole request before closing removes the race of the test above, so a single
  // outcome is expected.
  ScriptedServer server(record_.socket_path, [](int conn, Seen& seen) { read_request(conn, seen); });
  auto got = call(op::Ping{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "worker closed connection");
}

// The time-out is named as the worker's silence, with the read's system
// error as its cause; a send's input may still reach the workload.
TEST_F(ControlClient, ServerThatNeverAnswersHitsTheReadDeadline) {
  struct Case {
    Operation op;
    std::optional<std::string_view> data;
    std::string message;
  };
  const std::vector<Case> cases{
      {op::Status{}, std::nullopt,
       "no answer from the worker within 300 ms: Resource temporarily unavailable (os error 11)"},
      {op::Send{5}, "hello",
       "no answer from the worker within 300 ms; the input may still be delivered: Resource temporarily "
       "unavailable (os error 11)"},
  };
  for (const Case& c : cases) {
    ::unlink(record_.socket_path.c_str());
    ScriptedServer server(record_.socket_path, [](int conn, Seen& seen) {
      read_request(conn, seen);
      // The connection must stay open here, or the client would see a close and not a time-out.
      // The loop ends once the client gives up and hangs up, which lets the server be joined.
      drain(conn);
    });
    auto got = call_any(c.op, c.data);
    ASSERT_FALSE(got) << c.message;
    // A blocking read that runs into SO_RCVTIMEO fails with EAGAIN, and that code stays reachable
    // under the friendlier message.
    EXPECT_TRUE(got.error().is_os(EAGAIN)) << got.error().to_string();
    EXPECT_EQ(got.error().to_string(), c.message);
  }
}

TEST_F(ControlClient, ConnectFailuresNameTheSocket) {
  const std::string missing = sandbox_.path("none.sock");
  auto got = connect_path(missing, fast_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_os(ENOENT));
  // rfind with position 0 tests for a prefix; the system's own text follows it.
  EXPECT_EQ(got.error().to_string().rfind(cat("connect ", missing, ": "), 0), 0u) << got.error().to_string();

  // A socket file left behind by a listener that is gone.
  const std::string stale = sandbox_.path("stale.sock");
  // The returned descriptor is dropped at the end of this statement, but closing a Unix socket
  // leaves its file in place, so the connect finds a file with nobody listening.
  listen_at(stale);
  got = connect_path(stale, fast_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_os(ECONNREFUSED)) << got.error().to_string();

  // The explicit length of 8 keeps the NUL and the "b" after it; without it the string would end
  // at "/tmp/a".
  got = connect_path(std::string("/tmp/a\0b", 8), fast_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("socket path contains NUL"), std::string::npos);
}

TEST_F(ControlClient, SocketPathLengthLimit) {
  // Neither exists: the length decides between "too long" and ENOENT.
  std::string path = "/tmp/" + std::string(102, 'x');  // 107 bytes
  // sun_path has 108 bytes on Linux, so 107 is the longest path that leaves room for the final
  // NUL.
  ASSERT_EQ(path.size(), 107u);
  auto got = connect_path(path, fast_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_os(ENOENT)) << got.error().to_string();

  path += "x";  // 108 bytes
  got = connect_path(path, fast_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), cat("connect ", path, ": socket path is too long"));
}

TEST_F(ControlClient, FullAcceptQueueTimesOut) {
  UniqueFd listener = listen_at(record_.socket_path, 0);
  // Fill the queue: non-blocking connects until the kernel says it is full.
  std::vector<UniqueFd> fillers;
  bool full = false;
  // How many connections a backlog of 0 still lets in is up to the kernel, so the loop goes on
  // until one is refused, with 64 as a bound.
  for (int i = 0; i < 64 && !full; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, record_.socket_path.data(), record_.socket_path.size());
    // On a Unix socket a non-blocking connect to a full queue fails with EAGAIN.
    if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 && errno == EAGAIN) {
      full = true;
    }
    // The sockets are kept open so that their places in the queue stay taken during the connect
    // under test.
    fillers.push_back(std::move(fd));
  }
  ASSERT_TRUE(full);
  auto got = connect_path(record_.socket_path, fast_);
  ASSERT_FALSE(got);
  // A connect that runs out of time has the kind timed_out, unlike the silent worker above, where
  // the system's EAGAIN is kept.
  EXPECT_EQ(got.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(got.error().to_string(),
            cat("connect ", record_.socket_path, ": connect ", record_.socket_path, " timed out"));
}

TEST_F(ControlClient, ConnectedSocketHasDeadlinesUntilCleared) {
  ScriptedServer server(record_.socket_path, [](int conn, Seen&) { drain(conn); });
  // Declared after the server, so it is destroyed first. Its close ends drain and lets the
  // server's destructor join; in the reverse order that join would wait for ever.
  auto fd = connect_path(record_.socket_path, fast_);
  ASSERT_TRUE(fd) << fd.error().to_string();
  // The socket time-outs checked below act on blocking calls, so the descriptor must not be left
  // non-blocking.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  auto timeout_of = [&](int option) {
    struct timeval tv {};
    socklen_t len = sizeof tv;
    EXPECT_EQ(::getsockopt(fd->get(), SOL_SOCKET, option, &tv, &len), 0);
    // In milliseconds: 0 s and 300000 µs give 300.
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
  };
  EXPECT_EQ(timeout_of(SO_RCVTIMEO), 300);
  EXPECT_EQ(timeout_of(SO_SNDTIMEO), 300);
  ASSERT_TRUE(clear_streaming_deadlines(fd->get()));
  // A zero time-out means none at all: reads and writes may then wait without limit.
  EXPECT_EQ(timeout_of(SO_RCVTIMEO), 0);
  EXPECT_EQ(timeout_of(SO_SNDTIMEO), 0);
}

TEST_F(ControlClient, RealConnectionsWaitThreeSecondsAtMost) {
  ScriptedServer server(record_.socket_path, [](int conn, Seen&) { drain(conn); });
  // No time-outs are passed, so the defaults apply: 3 s for both directions.
  auto fd = connect(record_);
  ASSERT_TRUE(fd) << fd.error().to_string();
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    struct timeval tv {};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, option, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(tv.tv_usec, 0);
  }
}

}  // namespace
}  // namespace vorsa
