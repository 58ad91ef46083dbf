// The real `vorsa worker` against a real workload: every operation of the
// control socket, attach streams, peers that misbehave, start-up failures,
// and the history after the worker is killed during heavy output.
#include <linux/securebits.h>
#include <poll.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include "lib/base/integer.hpp"
#include "lib/config/text.hpp"
#include "lib/history/history_recovery.hpp"
#include "lib/protocol/attach_message.hpp"
#include "lib/session/process_identity.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/session_records.hpp"
#include "worker_session.hpp"

namespace vorsa {
namespace {

using test::WorkerSession;

using test::attach;
using test::Attached;
using test::contains;
using test::exists;
using test::read_stream_until;
using test::run_line;
using test::StreamRead;

TEST(WorkerEndToEnd, ServesEveryOperationAndEndsOnKill) {
  test::Sandbox sandbox;
  WorkerSession::Options o;
  o.launch_env = std::map<std::string, std::string>{{"LAUNCH_VAR", "from-launch"}};
  o.record_env = {{"RECORD_SECRET", "never-used"}, {"CODEX_HOME", "/codex"}};
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  EXPECT_FALSE(exists(s.paths.runtime_session(s.id) + "/launch-environment.json"));

  auto ping = s.rpc(op::Ping{});
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping->response.result, (nlohmann::json{{"id", s.id.to_string()}, {"pong", true}}));

  run_line(s, "echo \"$LAUNCH_VAR/$RECORD_SECRET/$((40+2))\"", "from-launch//42");

  auto status = s.rpc(op::Status{});
  ASSERT_TRUE(status && status->response.ok);
  const nlohmann::json& st = *status->response.result;
  EXPECT_EQ(st["phase"], "running");
  EXPECT_EQ(st["env"], (nlohmann::json{{"CODEX_HOME", "/codex"}}));
  EXPECT_EQ(st["worker_pid"], s.pid());
  EXPECT_FALSE(st.contains("cgroup"));
  EXPECT_EQ(st.value("foreground_command", ""), "sh");
  auto record = s.record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->env, (std::map<std::string, std::string>{{"CODEX_HOME", "/codex"}}));

  auto plain = s.rpc(op::CaptureScreen{true});
  ASSERT_TRUE(plain && plain->data);
  EXPECT_EQ((*plain->response.result)["bytes"], plain->data->size());
  EXPECT_TRUE(contains(*plain->data, "from-launch//42")) << *plain->data;
  auto formatted = s.rpc(op::CaptureScreen{false});
  ASSERT_TRUE(formatted && formatted->data);
  EXPECT_TRUE(contains(*formatted->data, "from-launch//42"));
  EXPECT_EQ((*formatted->response.result)["bytes"], formatted->data->size());
  auto none = s.rpc(op::Capture{0});
  ASSERT_TRUE(none && none->data);
  EXPECT_EQ(*none->data, "");

  auto resized = s.rpc(op::Resize{30, 100});
  ASSERT_TRUE(resized && resized->response.ok);
  EXPECT_EQ(*resized->response.result, nlohmann::json::object());
  run_line(s, "stty size", "30 100");

  auto mismatch = s.rpc(op::Send{5}, std::string("four"));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->response.error_text, "data length mismatch");

  ASSERT_EQ(::mkdir(sandbox.path("home/elsewhere").c_str(), 0700), 0);
  auto renamed = s.rpc(op::Rename{sandbox.path("home/elsewhere"), "renamed"});
  ASSERT_TRUE(renamed && renamed->response.ok) << (renamed ? renamed->response.error_text.value_or("") : "");
  EXPECT_EQ((*renamed->response.result)["tag"], "renamed");
  EXPECT_EQ(s.record()->tag, "renamed");

  auto state = s.rpc(op::ReportState{"working"});
  ASSERT_TRUE(state && state->response.ok);
  EXPECT_EQ((*state->response.result)["reported_state"], "working");
  auto bad_state = s.rpc(op::ReportState{"Working"});
  ASSERT_TRUE(bad_state);
  EXPECT_FALSE(bad_state->response.ok);

  // The envelope checks answer with the request's own id.
  Request v2 = Request::create(s.id, op::Ping{});
  v2.version = 2;
  Request anonymous = Request::create(s.id, op::Ping{});
  anonymous.session_id.reset();
  const Uuid other = Uuid::new_v4();
  Request elsewhere = Request::create(other, op::Ping{});
  const std::vector<std::pair<Request, std::string>> envelopes{
      {v2, "unsupported protocol version"},
      {anonymous, "request omitted session_id; upgrade the vorsa client"},
      {elsewhere, "request targets session " + other.to_string() + ", but this worker owns " + s.id.to_string()},
  };
  for (const auto& [request, text] : envelopes) {
    auto r = s.raw(request);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->request_id, request.request_id);
    EXPECT_EQ(r->error_text, text);
  }

  // A removed socket comes back on the next idle poll.
  EXPECT_TRUE(exists(s.paths.state_session(s.id) + "/worker.identity.json"));
  // The workload's, once the start-up is committed.
  EXPECT_TRUE(test::wait_until([&] { return exists(s.paths.state_session(s.id) + "/workload.identity.json"); }));
  EXPECT_EQ(recorded_workload(*s.record()), RecordedWorkload::runs);
  ASSERT_EQ(::unlink(s.paths.socket(s.id).c_str()), 0);
  ASSERT_TRUE(test::wait_until([&] {
    auto r = s.rpc(op::Ping{});
    return r && r->response.ok;
  }));
  EXPECT_TRUE(contains(s.log(), "vorsa worker: recovered control socket " + s.paths.socket(s.id) + "\n"));

  // An interactive shell ignores SIGTERM: the grace runs out and the kill
  // escalates; the answer comes after the whole sequence.
  auto killed = s.rpc(op::Kill{SIGTERM, 200});
  ASSERT_TRUE(killed && killed->response.ok);
  EXPECT_EQ(*killed->response.result, (nlohmann::json{{"signalled", true}}));
  auto status_code = s.wait_exit();
  ASSERT_TRUE(status_code);
  EXPECT_TRUE(WIFEXITED(*status_code) && WEXITSTATUS(*status_code) == 0) << s.log();
  record = s.record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, Phase::exited);
  ASSERT_TRUE(record->exit);
  EXPECT_EQ(record->exit->signal, SIGKILL);
  EXPECT_FALSE(exists(s.paths.runtime_session(s.id)));
}

TEST(WorkerEndToEnd, AttachReplaysStreamsSizesAndEndsWithTheExitEvent) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox);
  ASSERT_TRUE(s.wait_running()) << s.log();
  run_line(s, "echo before-$((1+1))", "before-2");

  auto screen = attach(s, op::Attach{std::nullopt, true, 40, 120});
  ASSERT_TRUE(screen);
  auto tail = attach(s, op::Attach{std::nullopt, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(tail);
  EXPECT_EQ(screen->result["attached"], true);
  EXPECT_EQ(screen->result["screen"], true);
  EXPECT_EQ(screen->result["history_bytes"], screen->replay.size());
  EXPECT_TRUE(contains(screen->replay, "before-2"));
  EXPECT_TRUE(contains(tail->replay, "before-2"));
  auto empty = attach(s, op::Attach{0, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->result["history_bytes"], 0);
  EXPECT_EQ(empty->replay, "");
  ASSERT_TRUE(write_frame(empty->fd.get(), kReservedFrame, ""));  // a type-3 frame ends that stream
  EXPECT_TRUE(read_stream_until(empty->fd.get(), [](const StreamRead&) { return false; }).closed);

  // Input through the stream; the screen client's size is the terminal's.
  const std::string line = "stty size; printf '\\033[r'; echo $((6*7))-after\n";
  ASSERT_TRUE(write_frame(screen->fd.get(), kDataFrame, line));
  // A chunk's layout event follows the chunk's data.
  auto has_layout = [](const StreamRead& r) {
    for (const auto& ev : r.events) {
      if (std::holds_alternative<event::Layout>(ev.message)) return true;
    }
    return false;
  };
  auto with_screen = read_stream_until(
      screen->fd.get(), [&](const StreamRead& r) { return contains(r.output, "42-after") && has_layout(r); });
  auto without = read_stream_until(tail->fd.get(), [](const StreamRead& r) { return contains(r.output, "42-after"); });
  EXPECT_TRUE(contains(with_screen.output, "40 120"));
  EXPECT_TRUE(contains(without.output, "40 120"));
  EXPECT_TRUE(has_layout(with_screen));
  EXPECT_TRUE(without.events.empty());  // no layout events without the screen

  ASSERT_TRUE(write_json(tail->fd.get(), AttachControl{control::Resize{33, 90}}));
  ASSERT_TRUE(write_frame(tail->fd.get(), kDataFrame, "stty size\n"));
  auto resized = read_stream_until(tail->fd.get(), [](const StreamRead& r) { return contains(r.output, "33 90"); });
  EXPECT_TRUE(contains(resized.output, "33 90"));

  // A newly attached client with a size takes the terminal; when it leaves,
  // the size of the most recently active remaining client comes back.
  // (Input through `send` belongs to no client and changes no size.)
  auto third = attach(s, op::Attach{std::nullopt, false, 25, 100});
  ASSERT_TRUE(third);
  run_line(s, "echo S$(stty size | tr ' ' x)", "S25x100");
  ASSERT_TRUE(write_json(third->fd.get(), AttachControl{control::Detach{}}));
  EXPECT_TRUE(read_stream_until(third->fd.get(), [](const StreamRead&) { return false; }).closed);
  run_line(s, "echo T$(stty size | tr ' ' x)", "T33x90");

  ASSERT_TRUE(write_frame(tail->fd.get(), kDataFrame, "exit 3\n"));
  for (auto* client : {&*screen, &*tail}) {
    auto end = read_stream_until(client->fd.get(), [](const StreamRead& r) {
      return !r.events.empty() && !std::holds_alternative<event::Layout>(r.events.back().message);
    });
    ASSERT_FALSE(end.events.empty());
    const auto* exit = std::get_if<event::Exit>(&end.events.back().message);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->exit.code, 3);
    EXPECT_TRUE(read_stream_until(client->fd.get(), [](const StreamRead&) { return false; }).closed);
  }
  auto status = s.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(s.record()->phase, Phase::exited);
}

// A session with room in its history for a flood of a few MB, whose
// worker gives a blocked write to an attach stream `write_timeout_ms`.
WorkerSession::Options flood_session(test::Sandbox& sandbox, const char* write_timeout_ms) {
  sandbox.set_env("VORSA_TEST_STREAM_WRITE_TIMEOUT_MS", write_timeout_ms);
  WorkerSession::Options options;
  options.history_bytes = 8 << 20;
  return options;
}

// Keys typed one at a time and answered by their echo, then a flood the
// client reads only late: the stream is a stretch of the history, byte for
// byte, however much of it went straight to the socket.
TEST(WorkerEndToEnd, AnsweredKeysAndALateReadFloodReachTheClientInOrder) {
  test::Sandbox sandbox;
  // The client waits for the whole flood before it reads, which a loaded
  // machine may take longer to print than the worker's 10 s for a blocked
  // write.
  WorkerSession s(sandbox, flood_session(sandbox, "120000"));
  ASSERT_TRUE(s.wait_running()) << s.log();
  auto client = attach(s, op::Attach{0, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(client);

  std::string stream;
  for (char key : std::string("seq 1 20000\n")) {
    ASSERT_TRUE(write_frame(client->fd.get(), kDataFrame, std::string(1, key)));
    const std::string echo = key == '\n' ? "\r\n" : std::string(1, key);
    auto got = read_stream_until(client->fd.get(), [&](const StreamRead& r) { return contains(r.output, echo); });
    ASSERT_FALSE(got.closed);
    stream += got.output;
  }
  auto counted =
      read_stream_until(client->fd.get(), [](const StreamRead& r) { return contains(r.output, "20000\r\n"); });
  ASSERT_FALSE(counted.closed);
  stream += counted.output;

  ASSERT_TRUE(write_frame(client->fd.get(), kDataFrame, "seq 1 300000\n"));
  // The client reads once the flood is out: most of it waited in the
  // worker.
  ASSERT_TRUE(test::wait_until([&] { return contains(s.capture(), "\r\n300000\r\n"); }, std::chrono::seconds(100)));
  auto flood =
      read_stream_until(client->fd.get(), [](const StreamRead& r) { return contains(r.output, "\r\n300000\r\n"); });
  ASSERT_FALSE(flood.closed);
  EXPECT_TRUE(flood.events.empty());
  stream += flood.output;

  const std::string history = s.capture();
  EXPECT_NE(history.find(stream), std::string::npos)
      << stream.size() << " streamed bytes are no stretch of the history";
}

// A client that takes no output for the whole write time-out (2 s here,
// 10 s in a release) is cut off, and the worker's log says why; a client
// that reads goes on.
TEST(WorkerEndToEnd, AClientThatTakesNothingForTheWriteTimeOutIsCutOffAndTheLogSaysSo) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox, flood_session(sandbox, "2000"));
  ASSERT_TRUE(s.wait_running()) << s.log();
  auto idle = attach(s, op::Attach{0, false, std::nullopt, std::nullopt});
  auto reader = attach(s, op::Attach{0, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(idle && reader);

  ASSERT_TRUE(write_frame(reader->fd.get(), kDataFrame, "seq 1 300000\n"));
  auto flood =
      read_stream_until(reader->fd.get(), [](const StreamRead& r) { return contains(r.output, "\r\n300000\r\n"); });
  EXPECT_FALSE(flood.closed);
  ASSERT_TRUE(test::wait_until([&] {
    return contains(s.log(), "vorsa worker: attach stream: the client took no output for 2000 ms; its stream ends\n");
  })) << s.log();
  // What the socket held still arrives; then the stream ends, with no event.
  auto rest = read_stream_until(idle->fd.get(), [](const StreamRead&) { return false; });
  EXPECT_TRUE(rest.closed);
  EXPECT_TRUE(rest.events.empty());
  EXPECT_FALSE(contains(rest.output, "\r\n300000\r\n"));
}

// Keys that come once the workload has let go of its terminal, while the
// session still waits for its last process, are dropped, and the stream
// goes on to the exit event: a stream that ended without it would read as
// a client cut off.
TEST(WorkerEndToEnd, KeysTypedWhileTheSessionEndsAreDroppedAndTheExitEventStillComes) {
  test::Sandbox sandbox;
  const std::string release = sandbox.path("release");
  WorkerSession::Options options;
  // The shell leaves a process behind that lets go of the terminal and
  // ignores the hang-up of the shell's exit (armed, it says so first); the
  // session's end waits for it until the test releases it.
  options.command = {"/bin/sh", "-c",
                     "(trap '' HUP; echo armed; exec </dev/null >/dev/null 2>&1; while [ ! -e " + shell_quote(release) +
                         " ]; do sleep 0.05; done) & read x; exit 4"};
  WorkerSession s(sandbox, options);
  ASSERT_TRUE(s.wait_running()) << s.log();
  ASSERT_TRUE(test::wait_until([&] { return contains(s.capture(), "armed"); })) << s.capture();
  auto client = attach(s, op::Attach{0, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(client);
  ASSERT_TRUE(write_frame(client->fd.get(), kDataFrame, "go\n"));
  ASSERT_TRUE(test::wait_until([&] { return s.record()->phase != Phase::running; }));

  // Keys, 50 ms apart, while the shell's terminal closes; then the last
  // process goes, and with it the session.
  StreamRead got;
  const auto read_for_a_while = [&] {
    for (pollfd p{client->fd.get(), POLLIN, 0}; !got.closed && ::poll(&p, 1, 50) > 0;) {
      auto frame = read_frame(client->fd.get());
      if (!frame || !*frame) {
        got.closed = true;
      } else if ((*frame)->frame_type == kJsonFrame) {
        auto event = ServerEvent::decode((*frame)->payload);
        EXPECT_TRUE(event) << (*frame)->payload;
        if (event) got.events.push_back(*event);
      }
    }
  };
  for (int key = 0; key < 20 && !got.closed; ++key) {
    (void)write_frame(client->fd.get(), kDataFrame, "k");
    read_for_a_while();
  }
  EXPECT_FALSE(got.closed);
  test::write_file(release, "");
  ASSERT_TRUE(test::wait_until([&] {
    read_for_a_while();
    return got.closed;
  }));
  ASSERT_FALSE(got.events.empty()) << s.log();
  const auto* exit = std::get_if<event::Exit>(&got.events.back().message);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit.code, 4);
}

TEST(WorkerEndToEnd, SixtyFourStreamsAtMostAndATerminationSignalEndsTheSessionForAll) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox);
  ASSERT_TRUE(s.wait_running()) << s.log();
  std::vector<Attached> streams;
  for (int i = 0; i < 64; ++i) {
    auto a = attach(s, op::Attach{std::nullopt, false, std::nullopt, std::nullopt});
    ASSERT_TRUE(a) << i;
    streams.push_back(std::move(*a));
  }
  EXPECT_FALSE(attach(s, op::Attach{std::nullopt, false, 10, 10}));
  EXPECT_FALSE(attach(s, op::Attach{std::nullopt, false, 1000, 1000}));  // over the cell limit
  ASSERT_TRUE(test::wait_until([&] { return contains(s.log(), "vorsa connection: too many attached clients\n"); }));
  // The refused client left no trace in the size table: typing through a
  // stream keeps the initial size.
  ASSERT_TRUE(write_frame(streams[0].fd.get(), kDataFrame, "stty size\n"));
  EXPECT_TRUE(contains(
      read_stream_until(streams[0].fd.get(), [](const StreamRead& r) { return contains(r.output, "24 80"); }).output,
      "24 80"));

  ASSERT_TRUE(write_json(streams.back().fd.get(), AttachControl{control::Detach{}}));
  EXPECT_TRUE(read_stream_until(streams.back().fd.get(), [](const StreamRead&) { return false; }).closed);
  streams.pop_back();
  std::optional<Attached> again;
  ASSERT_TRUE(test::wait_until([&] {
    again = attach(s, op::Attach{std::nullopt, false, std::nullopt, std::nullopt});
    return again.has_value();
  }));
  streams.push_back(std::move(*again));

  ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
  for (auto& stream : streams) {
    auto end = read_stream_until(stream.fd.get(), [](const StreamRead& r) { return !r.events.empty(); });
    ASSERT_EQ(end.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::Exit>(end.events[0].message));
  }
  auto status = s.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << s.log();
  EXPECT_EQ(s.record()->phase, Phase::exited);
  EXPECT_FALSE(exists(s.paths.runtime_session(s.id)));
}

// Connects with another effective uid (keeping the capabilities, so the
// private directory does not stand in the way) and reports whether any
// byte came back.
bool foreign_peer_got_a_reply(const std::string& socket_path, const Uuid& id) {
  test::Child child = test::Child::fork([&] {
    if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0) return 10;
    if (::setresuid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1)) != 0) return 11;
    UniqueFd fd = test::connect_unix(socket_path);
    if (!fd) return 12;
    // The worker may refuse the peer and close before the request is
    // written: a failed write is a refusal too.
    if (!write_json(fd.get(), Request::create(id, op::Ping{}))) return 0;
    char b;
    return ::read(fd.get(), &b, 1) <= 0 ? 0 : 14;  // closed (or reset), no byte
  });
  auto st = child.wait();
  return !st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0;
}

TEST(WorkerEndToEnd, SurvivesBadPeersWithTheSessionUntouched) {
  test::Sandbox sandbox;
  WorkerSession s(sandbox);
  ASSERT_TRUE(s.wait_running()) << s.log();
  run_line(s, "yes 0123456789 | head -c 3000000 >/dev/tty; echo marker-$((2+3))", "marker-5");
  const std::string sock = s.paths.socket(s.id);

  auto closed_without_reply = [&](const std::string& bytes) {
    UniqueFd fd = test::connect_unix(sock);
    if (!fd) return false;
    (void)write_all(fd.get(), bytes);
    // End of stream, or a reset when our unread bytes were discarded:
    // either way no frame came back.
    auto frame = read_frame(fd.get());
    return !frame || !*frame;
  };
  std::string bad_magic = "XXXX" + frame_header(kJsonFrame, 2).substr(4) + "{}";
  std::string huge = frame_header(kJsonFrame, 0).substr(0, 8) + std::string("\xff\xff\xff\xff");
  std::string garbage = frame_header(kJsonFrame, 8) + "not json";
  std::string brackets = frame_header(kJsonFrame, kMaxFrameBytes) + std::string(kMaxFrameBytes, '[');
  for (const std::string* bytes : {&bad_magic, &huge, &garbage, &brackets}) {
    EXPECT_TRUE(closed_without_reply(*bytes)) << bytes->substr(0, 16);
  }

  // A send whose data frame never comes gets no response.
  {
    UniqueFd fd = test::connect_unix(sock);
    ASSERT_TRUE(write_json(fd.get(), Request::create(s.id, op::Send{5})));
    ::shutdown(fd.get(), SHUT_WR);
    auto frame = read_frame(fd.get());
    EXPECT_TRUE(!frame || !*frame);
  }

  // Peers that go away in the middle of a reply or a stream.
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd = test::connect_unix(sock);
    ASSERT_TRUE(write_json(fd.get(), Request::create(s.id, op::Capture{})));
  }
  {
    auto a = attach(s, op::Attach{std::nullopt, false, std::nullopt, std::nullopt});
    ASSERT_TRUE(a);
    s.type("yes 9876543210 | head -c 2000000 >/dev/tty\n");
  }

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(test::connect_unix(sock));
    ASSERT_TRUE(idle.back()) << i;
  }
  idle.clear();

  // Served again once the idle connections are gone (until then a new one
  // may be dropped at the connection limit, before its peer is checked).
  ASSERT_TRUE(test::wait_until([&] {
    auto r = s.rpc(op::Ping{});
    return r && r->response.ok;
  }));
  EXPECT_FALSE(foreign_peer_got_a_reply(sock, s.id));
  run_line(s, "echo still-$((3+4))", "still-7");
  EXPECT_EQ(s.record()->phase, Phase::running);
  EXPECT_EQ(s.record()->worker_pid, static_cast<uint32_t>(s.pid()));
  // Each refused connection is reported by its own thread, which may write
  // its line after the peer has seen the connection close.
  std::string log;
  test::wait_until([&] {
    log = s.log();
    return contains(log, "vorsa connection: peer uid 65534 is not authorized\n") &&
           contains(log, "vorsa connection: empty request\n") &&
           contains(log, "vorsa connection: missing data frame\n");
  });
  EXPECT_TRUE(contains(log, "vorsa connection: peer uid 65534 is not authorized\n")) << log;
  EXPECT_TRUE(contains(log, "vorsa connection: empty request\n")) << log;
  EXPECT_TRUE(contains(log, "vorsa connection: missing data frame\n")) << log;
}

TEST(WorkerEndToEnd, AFailedStartLeavesTheRecordDirectoriesAndStatusTheWayItShould) {
  struct Case {
    const char* name;
    std::function<void(WorkerSession::Options&)> setup;
    std::string error_prefix;
  };
  const std::vector<Case> cases{
      {"bad launch environment", [](auto& o) { o.launch_file = "{\"A\": 1}"; }, "parse private launch environment "},
      {"oversized terminal",
       [](auto& o) {
         o.extra_args = {"--rows", "1000", "--cols", "1000"};
       },
       "terminal size 1000x1000 exceeds the maximum of 262144 cells"},
      {"termination during start-up", [](auto& o) { o.send_sigterm_at_start = true; },
       "worker startup cancelled by termination signal"},
      {"directory at the history path",
       [](auto& o) {
         o.before_start = [](const Paths&, const SessionRecord& r) {
           ASSERT_EQ(::mkdir(r.history_path.c_str(), 0700), 0);
         };
       },
       "history path "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox sandbox;
    WorkerSession::Options o;
    o.command = {"/bin/sleep", "1000"};
    c.setup(o);
    WorkerSession s(sandbox, o);
    auto status = s.wait_exit();
    ASSERT_TRUE(status) << s.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << s.log();
    auto record = s.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, Phase::failed);
    EXPECT_EQ(record->containment_empty, true);
    ASSERT_TRUE(record->error);
    EXPECT_EQ(record->error->rfind(c.error_prefix, 0), 0u) << *record->error;
    EXPECT_EQ(s.log().rfind("Error: " + c.error_prefix, 0), 0u) << s.log();
    EXPECT_FALSE(exists(s.paths.runtime_session(s.id)));
    if (record->workload_pid) {
      EXPECT_FALSE(process_alive(*record->workload_pid));
    }
  }
}

TEST(WorkerEndToEnd, ASecondWorkerForTheSessionIsRefusedAndChangesNothing) {
  test::Sandbox sandbox;
  // A workload that writes nothing: the first worker's own record writes
  // (the time of the last output, a shell's prompt) would come at any
  // moment on a loaded machine.
  WorkerSession::Options o;
  o.command = {"/bin/sleep", "1000"};
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  const auto before = s.record();
  auto second = test::run({VORSA_BIN, "worker", "--id", s.id.to_string()});
  EXPECT_EQ(second.exit_code(), 1);
  EXPECT_EQ(second.err, "Error: worker for " + s.id.to_string() + " is already running\n\nCaused by:\n    0: lock " +
                            s.paths.worker_lock(s.id) + "\n    1: Resource temporarily unavailable (os error 11)\n");
  EXPECT_EQ(s.record(), before);
  auto ping = s.rpc(op::Ping{});
  EXPECT_TRUE(ping && ping->response.ok);
}

TEST(WorkerEndToEnd, HistoryRecoversToAPrefixOfTheOutputAfterTheWorkerIsKilled) {
  test::Sandbox sandbox;
  WorkerSession::Options o;
  o.command = {"/bin/sh", "-c", "i=0; while :; do echo L$i; i=$((i+1)); done"};
  o.history_bytes = 256 * 1024;
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  const std::string history = s.paths.state_session(s.id) + "/history.bin";
  // Let a few flushes happen, then kill the worker in the middle of output.
  ASSERT_TRUE(test::wait_until([&] {
    auto tail = read_persisted_history_tail(history, std::nullopt);
    return tail && tail->size() >= 200 * 1024;
  }));
  ::kill(s.pid(), SIGKILL);
  ASSERT_TRUE(s.wait_exit());

  auto tail = read_persisted_history_tail(history, std::nullopt);
  ASSERT_TRUE(tail) << tail.error().to_string();
  ASSERT_GT(tail->size(), 0u);
  // Whole lines "L<n>\r\n" with consecutive numbers; the first may be cut
  // at its start (the bound), the last at its end (the crash).
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = tail->find("\r\n", at)) != std::string::npos; at = nl + 2) {
    lines.push_back(tail->substr(at, nl - at));
  }
  ASSERT_GT(lines.size(), 3u);
  long long prev = -1;
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i][0], 'L') << lines[i];
    auto parsed = parse_u64(lines[i].substr(1));
    ASSERT_TRUE(parsed) << lines[i];
    auto n = static_cast<long long>(*parsed);
    if (prev >= 0) {
      ASSERT_EQ(n, prev + 1);
    }
    prev = n;
  }
  const std::string next = "L" + std::to_string(prev + 1) + "\r\n";
  EXPECT_EQ(next.rfind(tail->substr(at), 0), 0u) << "torn end: " << tail->substr(at);
}

// A worker, or a client, killed while it replaced a file of the session
// left its temporary file behind. The worker that starts the session
// removes those whose writer is gone, and leaves a running writer's alone.
TEST(WorkerEndToEnd, StartUpSweepsTheTemporariesOfKilledWriters) {
  test::Sandbox sandbox;
  std::vector<std::string> dead;
  std::string running;
  WorkerSession::Options o;
  o.before_start = [&](const Paths& paths, const SessionRecord& r) {
    const uint32_t gone = test::gone_pid();
    const std::string state = paths.state_session(r.id);
    for (const char* target : {"session.json", "worker.identity.json", "transcript.json", "history"}) {
      dead.push_back(test::place_temporary(state, target, gone));
    }
    running = test::place_temporary(state, "transcript.json", static_cast<uint32_t>(::getpid()));
  };
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  for (const auto& path : dead) EXPECT_FALSE(exists(path)) << path;
  EXPECT_TRUE(exists(running));
}

TEST(WorkerEndToEnd, ACpuQuotaSessionRunsInItsOwnCgroupUntilItEnds) {
  if (auto why = test::program_cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  test::Sandbox sandbox;
  test::CgroupSetup cgroups(sandbox);
  WorkerSession::Options o;
  o.limits.cpu_quota_us = 50000;
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  auto record = s.record();
  ASSERT_TRUE(record && record->containment_cgroup && record->containment_cgroup_identity);
  const std::string dir = *record->containment_cgroup;
  // The workload alone: the scope's anchor was released once it joined.
  std::string procs;
  EXPECT_TRUE(test::wait_until([&] {
    procs = read_text_file(dir + "/cgroup.procs").value_or("");
    return procs == std::to_string(*record->workload_pid) + "\n";
  })) << procs;

  auto status = s.rpc(op::Status{});
  ASSERT_TRUE(status && status->response.ok);
  ASSERT_TRUE(status->response.result->contains("cgroup"));
  EXPECT_EQ((*status->response.result)["cgroup"]["populated"], true);

  auto killed = s.rpc(op::Kill{SIGKILL, 0});
  ASSERT_TRUE(killed && killed->response.ok);
  auto exit = s.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << s.log();
  record = s.record();
  EXPECT_EQ(record->phase, Phase::exited);
  EXPECT_EQ(record->containment_empty, true);
  EXPECT_FALSE(exists(dir));
}

// The scope's anchor only keeps the scope alive until the workload has
// joined; a session whose workload ends by itself must not wait on it.
TEST(WorkerEndToEnd, ACgroupSessionWhoseWorkloadExitsByItselfEnds) {
  if (auto why = test::program_cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  test::Sandbox sandbox;
  test::CgroupSetup cgroups(sandbox);
  WorkerSession::Options o;
  o.command = {"/bin/sh", "-c", "read line; exit 3"};
  o.limits.cpu_quota_us = 50000;
  WorkerSession s(sandbox, o);
  ASSERT_TRUE(s.wait_running()) << s.log();
  const std::string dir = *s.record()->containment_cgroup;
  s.type("go\n");
  auto exit = s.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(exit) << "the session did not end; cgroup.procs: " << read_text_file(dir + "/cgroup.procs").value_or("");
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << s.log();
  auto record = s.record();
  EXPECT_EQ(record->phase, Phase::exited);
  ASSERT_TRUE(record->exit);
  EXPECT_EQ(record->exit->code, 3);
  EXPECT_EQ(record->containment_empty, true);
  EXPECT_FALSE(exists(dir));
}

TEST(WorkerEndToEnd, AMemoryLimitThatCannotBeEnforcedFailsTheStartClosed) {
  if (auto why = test::program_cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  test::Sandbox sandbox;
  test::CgroupSetup cgroups(sandbox);
  WorkerSession::Options o;
  o.command = {"/bin/sleep", "1000"};
  o.limits.memory_bytes = 64 << 20;
  WorkerSession s(sandbox, o);
  auto exit = s.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 1) << s.log();
  auto record = s.record();
  ASSERT_TRUE(record && record->error);
  EXPECT_EQ(record->phase, Phase::failed);
  EXPECT_TRUE(contains(*record->error, "limits fail closed")) << *record->error;
  EXPECT_FALSE(record->workload_pid.has_value());  // nothing was started
}

}  // namespace
}  // namespace vorsa
