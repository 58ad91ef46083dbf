// The attach client against a worker played by the test: what it asks for,
// what it sends after the replay, how each way the stream can end ends the
// attach, and the handshake's refusals and time-out. The client runs as the
// built `vo` with pipes (and a pseudo-terminal where a size must be known);
// the handshake alone runs in this process.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/display.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/protocol/attach_message.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/sys/fd.hpp"
#include "support/fake_worker.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"
#include "vo/attach/handshake.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// Plays the worker's side of one attach connection on the record's socket:
// reads the request, hands the connection to the test's `serve` (which may
// close it), then records the client's frames until it goes away.
class AttachPeer {
 public:
  using Serve = std::function<void(UniqueFd& conn, const Request& request)>;

  AttachPeer(const std::string& socket_path, Serve serve) : path_(socket_path), serve_(std::move(serve)) {
    listener_ = test::listen_at(path_);
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    stop_read_ = UniqueFd(p[0]);
    stop_write_ = UniqueFd(p[1]);
    thread_ = std::thread([this] { run(); });
  }
  ~AttachPeer() {
    stop_write_.reset();
    thread_.join();
    ::unlink(path_.c_str());
  }

  std::optional<Request> request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  // Everything the client sent, once it has gone: the peer may still be
  // reading it when the client has exited.
  std::vector<Frame> client_frames() {
    EXPECT_TRUE(test::wait_until([&] {
      std::lock_guard lock(mu_);
      return done_;
    }));
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  void run() {
    struct pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) != 1 || p[1].revents != 0) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    auto frame = read_frame(conn.get());
    if (!frame || !*frame) return;
    auto request = frame_json<Request>(std::move(**frame));
    if (!request) return;
    {
      std::lock_guard lock(mu_);
      request_ = *request;
    }
    serve_(conn, *request);
    while (conn) {
      auto next = read_frame(conn.get());
      if (!next || !*next) break;
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(**next));
    }
    std::lock_guard lock(mu_);
    done_ = true;
  }

  std::string path_;
  Serve serve_;
  UniqueFd listener_, stop_read_, stop_write_;
  std::mutex mu_;
  std::optional<Request> request_;  // guarded by mu_
  std::vector<Frame> frames_;       // guarded by mu_
  bool done_ = false;               // guarded by mu_: the client has gone
  std::thread thread_;
};

void respond(int fd, const Request& r,
             nlohmann::json result = {{"attached", true}, {"history_bytes", 8}, {"screen", true}},
             std::string replay = "replayed") {
  ASSERT_TRUE(write_json(fd, Response::success(r.request_id, std::move(result))));
  ASSERT_TRUE(write_frame(fd, kDataFrame, replay));
}
void event(int fd, const ServerEvent& e) { ASSERT_TRUE(write_json(fd, e)); }
// What an attach to a terminal says first, on standard error.
const std::string kBanner = "[vorsa attached; Ctrl-b d detaches; Ctrl-b n/p/1-9/l switches]\r\n";
const ServerEvent kExit{event::Exit{ExitInfo{0, std::nullopt, false, 1}}};

struct VoRun {
  int status = -1;
  std::string out;
  std::string err;
  bool modes_restored = false;  // the pseudo-terminal's modes, when standard input was one
  int exit_code() const { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

struct Stdin {
  std::string data{};                        // written to a pipe first, or typed on the terminal
  bool close = true;                         // the pipe then ends; else it stays open and silent
  std::optional<struct winsize> terminal{};  // a pseudo-terminal of this size instead of a pipe
  // Standard output and error on that pseudo-terminal too: `out` is then
  // everything it received ...
  bool terminal_output = false;
  // ... with standard error left on its pipe, `err`.
  bool errors_on_pipe = false;
};

VoRun run_vo(std::vector<std::string> args, const Stdin& in) {
  int out[2], err[2], pipe_in[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(pipe_in, O_CLOEXEC), 0);
  UniqueFd master, slave;
  struct termios modes_before {};
  if (in.terminal) {
    int m, s;
    struct winsize ws = *in.terminal;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, &ws), 0);
    master = UniqueFd(m);
    slave = UniqueFd(s);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(s, &modes_before);
  }
  args.insert(args.begin(), VO_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int stdin_fd = in.terminal ? slave.get() : pipe_in[0];
  const bool on_terminal = in.terminal && in.terminal_output;
  test::Child child = test::Child::fork([&] {
    ::dup2(stdin_fd, 0);
    ::dup2(on_terminal ? slave.get() : out[1], 1);
    ::dup2(on_terminal && !in.errors_on_pipe ? slave.get() : err[1], 2);
    ::execv(argv[0], argv.data());
    return 127;
  });
  // The terminal's side is read until vo has gone and nothing more comes.
  std::atomic<bool> child_gone{false};
  std::string terminal_bytes;
  std::thread terminal_reader;
  if (on_terminal) {
    terminal_reader = std::thread([&] {
      char buf[4096];
      for (;;) {
        struct pollfd p {
          master.get(), POLLIN, 0
        };
        const bool gone = child_gone.load();
        if (::poll(&p, 1, 50) == 1) {
          const ssize_t n = ::read(master.get(), buf, sizeof buf);
          if (n > 0) {
            terminal_bytes.append(buf, static_cast<size_t>(n));
            continue;
          }
        }
        if (gone) return;
      }
    });
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(pipe_in[0]);
  if (!in.data.empty()) {
    const int typed_to = in.terminal ? master.get() : pipe_in[1];
    EXPECT_EQ(::write(typed_to, in.data.data(), in.data.size()), static_cast<ssize_t>(in.data.size()));
  }
  if (in.close) {
    ::close(pipe_in[1]);
    pipe_in[1] = -1;
  }
  VoRun r;
  std::thread err_reader([&] {
    if (auto e = read_to_end(err[0])) {
      r.err = *e;
    }
  });
  auto got = read_to_end(out[0]);
  err_reader.join();
  r.out = got ? *got : "";
  if (auto st = child.wait()) r.status = *st;
  if (on_terminal) {
    child_gone.store(true);
    terminal_reader.join();
    r.out = terminal_bytes;
  }
  ::close(out[0]);
  ::close(err[0]);
  if (pipe_in[1] >= 0) ::close(pipe_in[1]);
  if (in.terminal) {
    struct termios after {};
    ::tcgetattr(slave.get(), &after);
    r.modes_restored = std::memcmp(&after, &modes_before, sizeof after) == 0;
  }
  return r;
}

class AttachProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Paths::discover();
    ASSERT_TRUE(p);
    paths_ = *p;
    // A live session whose worker is this test process.
    record_ = test::placed_record(paths_, sandbox_.home(), "t", Phase::running, 1, static_cast<uint32_t>(::getpid()));
    test::write_placed_record(paths_, record_);
    ASSERT_TRUE(ensure_private_dir(paths_.runtime_session(record_.id)));
  }
  std::string id() const { return record_.id.to_string(); }

  test::Sandbox sandbox_;
  Paths paths_;
  SessionRecord record_;
};

TEST_F(AttachProtocol, WithoutATerminalItAsksForTheScreenOrTheBytesGivenAndForwardsInputUnscanned) {
  struct Case {
    std::vector<std::string> extra;
    uint64_t history;
    bool want_screen;
  };
  for (const Case& c : std::vector<Case>{{{}, 32768, true}, {{"--history-bytes", "1000"}, 1000, false}}) {
    AttachPeer peer(record_.socket_path, [](UniqueFd& conn, const Request& r) { respond(conn.get(), r); });
    std::vector<std::string> args{"attach", id()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const VoRun run = run_vo(args, {.data = "typed \002d on"});
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    // Only the session's bytes: no layout, bar, banner or reset.
    EXPECT_EQ(run.out, "replayed");
    EXPECT_EQ(run.err, "");
    auto request = peer.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(std::get<op::Attach>(request->op), (op::Attach{c.history, c.want_screen, std::nullopt, std::nullopt}));
    // The input goes through as it is, Ctrl-b d included; its end detaches.
    const auto frames = peer.client_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame_type, kDataFrame);
    EXPECT_EQ(frames[0].payload, "typed \002d on");
    EXPECT_EQ(frames[1].payload, R"({"op":"detach"})");
  }
}

TEST_F(AttachProtocol, ItAsksForTheScreenOrTheBytesGiven) {
  struct Case {
    std::vector<std::string> extra;
    uint64_t history;
    bool want_screen;
  };
  for (const Case& c : std::vector<Case>{{{}, 32768, true}, {{"--history-bytes", "1000"}, 1000, false}}) {
    AttachPeer peer(record_.socket_path, [](UniqueFd& conn, const Request& r) {
      respond(conn.get(), r);
      event(conn.get(), kExit);
    });
    std::vector<std::string> args{"attach", id()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const VoRun run = run_vo(args, {.terminal = winsize{24, 80, 0, 0}, .terminal_output = true});
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_NE(run.out.find("replayed"), std::string::npos) << quoted(run.out);
    auto request = peer.request();
    ASSERT_TRUE(request);
    // The last of 24 rows is the status bar's.
    EXPECT_EQ(std::get<op::Attach>(request->op), (op::Attach{c.history, c.want_screen, 23, 80}));
  }
}

TEST_F(AttachProtocol, AKnownSizeGoesInTheRequestAndAfterAReplyThatDoesNotSayScreen) {
  struct Case {
    const char* name;
    struct winsize size;
    std::optional<bool> screen;  // the reply's "screen" member
    uint16_t rows, cols;
    bool resize_follows;
    bool terminal_output = true;  // else only standard input is the terminal
  };
  const std::vector<Case> cases = {
      {"no screen member", {30, 100, 0, 0}, std::nullopt, 29, 100, true},
      {"screen false", {30, 100, 0, 0}, false, 29, 100, false},
      {"screen true", {30, 100, 0, 0}, true, 29, 100, false},
      {"zero rows", {0, 100, 0, 0}, std::nullopt, 23, 100, true},
      {"zero by zero", {0, 0, 0, 0}, std::nullopt, 23, 80, true},
      // Without a status row the session has every row.
      {"output a pipe", {30, 100, 0, 0}, std::nullopt, 30, 100, true, false},
      {"output a pipe, zero rows", {0, 100, 0, 0}, true, 24, 100, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachPeer peer(record_.socket_path, [&](UniqueFd& conn, const Request& r) {
      const int fd = conn.get();
      nlohmann::json result = {{"attached", true}, {"history_bytes", 8}};
      if (c.screen) result["screen"] = *c.screen;
      respond(fd, r, result);
      event(fd, kExit);
    });
    // The terminal's size less the status bar's row is the session's; a
    // terminal that reports 0 rows or columns counts as 24 or 80.
    const VoRun run = run_vo({"attach", id()}, {.terminal = c.size, .terminal_output = c.terminal_output});
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    if (c.terminal_output) {
      EXPECT_NE(run.out.find("replayed"), std::string::npos) << quoted(run.out);
    } else {
      EXPECT_EQ(run.out, "replayed");
    }
    EXPECT_TRUE(run.modes_restored);
    auto request = peer.request();
    ASSERT_TRUE(request);
    const op::Attach expected{32768, true, c.rows, c.cols};
    EXPECT_EQ(std::get<op::Attach>(request->op), expected);
    const auto frames = peer.client_frames();
    if (c.resize_follows) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].payload, (AttachControl{control::Resize{c.rows, c.cols}}.encode()));
    } else {
      EXPECT_TRUE(frames.empty());
    }
  }
}

TEST_F(AttachProtocol, HowTheStreamEndsDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::function<void(UniqueFd&)> after_replay;
    int exit_code;
    std::string err;  // exact, or a prefix ending in "..."
    bool terminal_output = true;
  };
  // The worker gone, so that attaching again fails at once.
  const auto gone = [this] { ::unlink(record_.socket_path.c_str()); };
  const std::string cut_off =
      "vo: the worker ended the attach stream before the session ended (a client that takes no output for 10 s is "
      "cut off)";
  const std::vector<Case> cases = {
      {"exit event", [](UniqueFd& c) { event(c.get(), kExit); }, 0, ""},
      {"error event", [](UniqueFd& c) { event(c.get(), ServerEvent{event::Error{"boom"}}); }, 0, "[vorsa: boom]\n"},
      // Dropped for falling behind, or cut off without a word, the client
      // attaches again; when that fails, the attach fails.
      {"fell-behind event",
       [&](UniqueFd& c) {
         gone();
         event(c.get(), ServerEvent{event::Error{"behind", true}});
       },
       1, "vo: behind; attaching again failed: connect ..."},
      {"layout event, then exit",
       [](UniqueFd& c) {
         event(c.get(), ServerEvent{event::Layout{true, false, false}});
         event(c.get(), kExit);
       },
       0, ""},
      {"type-3 frame", [](UniqueFd& c) { ASSERT_TRUE(write_frame(c.get(), kReservedFrame, "")); }, 0, ""},
      {"closed connection",
       [&](UniqueFd& c) {
         gone();
         c.reset();
       },
       1, cut_off + "; attaching again failed: connect ..."},
      {"frame cut short",
       [&](UniqueFd& c) {
         gone();
         ASSERT_TRUE(write_all(c.get(), frame_header(kDataFrame, 100) + "partial"));
         c.reset();
       },
       1, cut_off + "; attaching again failed: connect ..."},
      {"reset connection",
       [&](UniqueFd& c) {
         gone();
         // Closing with the client's keys unread resets the client's side.
         struct pollfd p {
           c.get(), POLLIN, 0
         };
         ASSERT_EQ(::poll(&p, 1, 20000), 1);
         c.reset();
       },
       1, cut_off + "; attaching again failed: connect ..."},
      // Output that is no terminal never gets what went by meanwhile.
      {"closed connection, output no terminal", [](UniqueFd& c) { c.reset(); }, 1,
       cut_off + "; the output from there on is missing\n", false},
      {"fell-behind event, output no terminal",
       [](UniqueFd& c) {
         event(c.get(), ServerEvent{event::Error{"behind", true}});
       },
       1, "vo: behind; the output from there on is missing\n", false},
      {"event that is no JSON", [](UniqueFd& c) { ASSERT_TRUE(write_frame(c.get(), kJsonFrame, "{nope")); }, 1,
       "vo: ..."},
      {"unknown event", [](UniqueFd& c) { ASSERT_TRUE(write_frame(c.get(), kJsonFrame, R"({"event":"party"})")); }, 1,
       "vo: ..."},
      {"bad magic", [](UniqueFd& c) { ASSERT_TRUE(write_all(c.get(), "XXXXXXXXXXXX")); }, 1,
       "vo: invalid protocol magic\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachPeer peer(record_.socket_path, [&](UniqueFd& conn, const Request& r) {
      respond(conn.get(), r);
      c.after_replay(conn);
    });
    // A key typed and nothing more: only the worker's side ends the attach.
    const VoRun run = run_vo(
        {"attach", id()},
        {.data = "x", .terminal = winsize{24, 80, 0, 0}, .terminal_output = c.terminal_output, .errors_on_pipe = true});
    EXPECT_EQ(run.exit_code(), c.exit_code) << run.err;
    EXPECT_NE(run.out.find("replayed"), std::string::npos) << quoted(run.out);
    const std::string banner = c.terminal_output ? kBanner : std::string();
    ASSERT_TRUE(run.err.starts_with(banner)) << run.err;
    const std::string err = run.err.substr(banner.size());
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(err.starts_with(c.err.substr(0, c.err.size() - 3))) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
  }
}

TEST_F(AttachProtocol, AMessageThatEndsTheAttachFollowsTheTerminalReset) {
  const std::string message = "attached client fell behind live output; reattach for a fresh snapshot";
  AttachPeer peer(record_.socket_path, [&](UniqueFd& conn, const Request& r) {
    respond(conn.get(), r);
    event(conn.get(), ServerEvent{event::Error{message}});
  });
  const VoRun run =
      run_vo({"attach", id()}, {.close = false, .terminal = winsize{24, 80, 0, 0}, .terminal_output = true});
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_TRUE(run.modes_restored);
  // Written with the terminal's modes back, so its line end is the usual one.
  EXPECT_TRUE(run.out.ends_with(cat(terminal_reset_bytes(), "[vorsa: ", message, "]\r\n"))) << quoted(run.out);
}

TEST_F(AttachProtocol, TheHandshakeFailsBeforeAnythingIsShown) {
  struct Case {
    const char* name;
    AttachPeer::Serve serve;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"refusal",
       [](UniqueFd& c, const Request& r) {
         ASSERT_TRUE(write_json(c.get(), Response::error(r.request_id, "not today")));
       },
       "not today"},
      {"no response", [](UniqueFd& c, const Request&) { c.reset(); }, "missing attach response"},
      {"another request's response",
       [](UniqueFd& c, const Request&) { ASSERT_TRUE(write_json(c.get(), Response::success("other", nullptr))); },
       "response request id mismatch"},
      {"another protocol version",
       [](UniqueFd& c, const Request& r) {
         const std::string reply = cat(R"({"version":2,"request_id":")", r.request_id, R"(","ok":true,"result":{}})");
         ASSERT_TRUE(write_frame(c.get(), kJsonFrame, reply));
       },
       "unsupported response version 2"},
      {"no replay",
       [](UniqueFd& c, const Request& r) {
         ASSERT_TRUE(write_json(c.get(), Response::success(r.request_id, nlohmann::json::object())));
         c.reset();
       },
       "missing history frame"},
      {"replay not data",
       [](UniqueFd& c, const Request& r) {
         ASSERT_TRUE(write_json(c.get(), Response::success(r.request_id, nlohmann::json::object())));
         ASSERT_TRUE(write_json(c.get(), kExit));
       },
       "expected history data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachPeer peer(record_.socket_path, c.serve);
    const VoRun run =
        run_vo({"attach", id()}, {.terminal = winsize{24, 80, 0, 0}, .terminal_output = true, .errors_on_pipe = true});
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.err, "vo: " + c.err + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.modes_restored);
  }
}

TEST_F(AttachProtocol, AHandshakeSlowerThanTheTimeOutFails) {
  AttachPeer peer(record_.socket_path, [](UniqueFd& c, const Request& r) {
    // The worker being slow is the subject here: it answers only once the
    // client has given up and hung up (bounded, should the client never do).
    (void)poll_one(c.get(), POLLIN, 20000);
    (void)write_json(c.get(), Response::success(r.request_id, nullptr));  // to a client already gone
  });
  auto established = establish(record_, 32768, true, std::nullopt, ControlTimeouts{3000ms, 200ms});
  ASSERT_FALSE(established);
  EXPECT_TRUE(established.error().is_os(EAGAIN)) << established.error().to_string();
}

TEST_F(AttachProtocol, TheReplyScreenMemberIsReadOnlyWhenBoolean) {
  struct Case {
    nlohmann::json result;
    std::optional<bool> screen;
  };
  for (const Case& c : std::vector<Case>{{{{"screen", true}}, true},
                                         {{{"screen", false}}, false},
                                         {{{"screen", 1}}, std::nullopt},
                                         {nlohmann::json::object(), std::nullopt},
                                         {nlohmann::json::array({true}), std::nullopt}}) {
    AttachPeer peer(record_.socket_path,
                    [&](UniqueFd& conn, const Request& r) { respond(conn.get(), r, c.result, "tail"); });
    auto established = establish(record_, 1000, false, WindowSize{23, 80});
    ASSERT_TRUE(established) << established.error().to_string();
    EXPECT_EQ(established->screen, c.screen) << c.result.dump();
    EXPECT_EQ(established->replay, "tail");
    EXPECT_EQ(std::get<op::Attach>(peer.request()->op), (op::Attach{1000, false, 23, 80}));
    established->stream.reset();
  }
}

}  // namespace
}  // namespace vorsa
