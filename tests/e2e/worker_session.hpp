// A session started the way the client's start transaction starts it: the
// `starting` record and launch-environment.json written first, then
// `vorsa worker --id <id>` spawned (Child::spawn) in a new session with
// SIGTERM and SIGINT blocked, standard input and output on /dev/null and
// standard error on a fresh worker.log. Requests go over control.sock with the project's own frame
// and message code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/json.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/protocol/attach_message.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/spawn.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/sandbox.hpp"

namespace vorsa::test {

inline UniqueFd connect_unix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

struct Reply {
  Response response;
  std::optional<std::string> data;  // the data frame after a capture
};

// The containment code looks at the test mount and trusts the fake
// systemd helpers; the worker and `vo` inherit both through the test
// build's seam.
struct CgroupSetup {
  TestCgroup parent;
  FakeSystemd helpers{parent};
  explicit CgroupSetup(Sandbox& sandbox) {
    sandbox.set_env("VORSA_TEST_CGROUP_ROOT", kTestCgroupMount);
    sandbox.set_env("VORSA_TEST_HELPER_DIRS", helpers.helper_dirs_text());
  }
};

class WorkerSession {
 public:
  // `env` goes into launch-environment.json unless `launch_file` is given
  // (its exact bytes), or unless `env` is none (no file at all).
  struct Options {
    std::vector<std::string> command{"/bin/sh"};
    std::optional<std::map<std::string, std::string>> launch_env = std::map<std::string, std::string>{};
    std::optional<std::string> launch_file = std::nullopt;
    std::map<std::string, std::string> record_env = {};
    std::vector<std::string> extra_args = {};
    uint64_t history_bytes = 1 << 20;
    Limits limits = {};
    bool send_sigterm_at_start = false;
    // Runs once the record is written, before the worker starts.
    std::function<void(const Paths&, const SessionRecord&)> before_start = nullptr;
  };

  explicit WorkerSession(Sandbox& sandbox) : WorkerSession(sandbox, Options{}) {}
  WorkerSession(Sandbox& sandbox, Options options) : id(Uuid::new_v4()), sandbox_(sandbox) {
    auto p = Paths::discover();
    EXPECT_TRUE(p);
    paths = *p;
    prepare(options);
    start(options);
  }
  ~WorkerSession() {
    if (worker_.pid() > 0 && !worker_.reaped()) {
      (void)worker_.kill(SIGKILL);
      (void)worker_.wait();
    }
    if (auto r = record(); r && r->workload_pid && *r->workload_pid > 0) {
      ::kill(-static_cast<pid_t>(*r->workload_pid), SIGKILL);  // the workload leads its own group
    }
  }

  Paths paths;
  const Uuid id;

  std::string log_path() const { return paths.state_session(id) + "/worker.log"; }
  std::string log() const {
    auto t = read_text_file(log_path());
    return t ? *t : "";
  }
  std::optional<SessionRecord> record() const {
    auto r = read_record(paths.record(id));
    if (!r) return std::nullopt;
    return *r;
  }
  pid_t pid() const { return worker_.pid(); }

  // Waits for the exit of the worker process; its wait status.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<int> status;
    wait_until(
        [&] {
          auto st = worker_.try_wait();
          if (st && *st) status = **st;
          return status.has_value();
        },
        timeout);
    return status;
  }

  bool wait_running() {
    return wait_until([&] {
      auto r = record();
      if (!r || r->phase != Phase::running) return false;
      auto reply = rpc(op::Ping{});
      return reply && reply->response.ok;
    });
  }

  // Waits until the session runs and its output shows `mark`: the start of
  // a test whose workload says when it is set up ("echo ready").
  bool wait_ready(const std::string& mark = "ready") {
    return wait_running() && wait_until([&] { return capture().find(mark) != std::string::npos; });
  }

  // One request; `data` follows it as a data frame when given.
  std::optional<Reply> rpc(Operation op, std::optional<std::string> data = std::nullopt) {
    UniqueFd fd = connect_unix(paths.socket(id));
    if (!fd) return std::nullopt;
    Request request = Request::create(id, std::move(op));
    if (!write_json(fd.get(), request)) return std::nullopt;
    if (data && !write_frame(fd.get(), kDataFrame, *data)) return std::nullopt;
    auto frame = read_frame(fd.get());
    if (!frame || !*frame) return std::nullopt;
    auto response = frame_json<Response>(std::move(**frame));
    if (!response) return std::nullopt;
    EXPECT_EQ(response->request_id, request.request_id);
    Reply reply{*response, std::nullopt};
    const bool has_data =
        std::holds_alternative<op::Capture>(request.op) || std::holds_alternative<op::CaptureScreen>(request.op);
    if (reply.response.ok && has_data) {
      auto d = read_frame(fd.get());
      if (!d || !*d) return std::nullopt;
      reply.data = (*d)->payload;
    }
    return reply;
  }

  // A request as built by the caller; its response, none when the worker
  // closed the connection without one.
  std::optional<Response> raw(const Request& request) {
    UniqueFd fd = connect_unix(paths.socket(id));
    if (!fd || !write_json(fd.get(), request)) return std::nullopt;
    auto frame = read_frame(fd.get());
    if (!frame || !*frame) return std::nullopt;
    auto response = frame_json<Response>(std::move(**frame));
    if (!response) return std::nullopt;
    return *response;
  }

  std::string capture() {
    auto r = rpc(op::Capture{});
    return r && r->data ? *r->data : "";
  }
  void type(const std::string& text) {
    auto r = rpc(op::Send{text.size()}, text);
    ASSERT_TRUE(r && r->response.ok);
  }

 private:
  void prepare(const Options& o) {
    ASSERT_TRUE(ensure_private_dir(paths.state_session(id)));
    ASSERT_TRUE(ensure_private_dir(paths.runtime_session(id)));
    SessionRecord r;
    r.id = id;
    r.workspace = sandbox_.home();
    r.tag = "default";
    r.engine = "shell";
    r.command = o.command;
    r.cwd = sandbox_.home();
    r.env = o.record_env;
    r.history_bytes = o.history_bytes;
    r.limits = o.limits;
    r.created_at_ms = 1;
    r.updated_at_ms = 1;
    r.socket_path = paths.socket(id);
    r.history_path = paths.state_session(id) + "/history.bin";
    auto value = to_json_value(r);
    ASSERT_TRUE(value);
    ASSERT_TRUE(write_record_json(paths.record(id), *value));
    const std::string launch = paths.runtime_session(id) + "/launch-environment.json";
    if (o.launch_file) {
      ASSERT_TRUE(atomic_write_bytes(launch, *o.launch_file));
    } else if (o.launch_env) {
      ASSERT_TRUE(atomic_write_json(launch, nlohmann::json(*o.launch_env)));
    }
    if (o.before_start) o.before_start(paths, r);
  }

  void start(const Options& o) {
    // As the launcher starts it: a new session, the termination signals
    // blocked, standard error on a fresh worker.log. The log descriptor is
    // close-on-exec: the worker gets it as its standard error only, not as
    // one more descriptor that its workload would inherit.
    auto log = open_file(log_path(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(log) << log.error().to_string();
    SpawnPlan plan{VORSA_BIN, {"worker", "--id", id.to_string()}, Stdio::null, Stdio::null, Stdio::fd};
    plan.args.insert(plan.args.end(), o.extra_args.begin(), o.extra_args.end());
    plan.fds[2] = log->get();
    plan.new_session = true;
    plan.blocked_signals = {SIGTERM, SIGINT};
    auto worker = vorsa::Child::spawn(plan);
    ASSERT_TRUE(worker) << worker.error().to_string();
    worker_ = std::move(*worker);
    if (o.send_sigterm_at_start) {
      ASSERT_TRUE(worker_.kill(SIGTERM));
    }
  }

  Sandbox& sandbox_;
  vorsa::Child worker_;  // the system's handle, not the test helper's
};

// ---- helpers of the end-to-end suites

// Runs the built `vo` with `args` to completion.
inline RunResult vo(std::vector<std::string> args, std::string_view input = {}) {
  args.insert(args.begin(), VO_BIN);
  return run(args, input);
}

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Types a line into the session and waits until `expect` is in the output.
inline void run_line(WorkerSession& s, const std::string& line, const std::string& expect) {
  s.type(line + "\n");
  ASSERT_TRUE(wait_until([&] { return contains(s.capture(), expect); })) << line << "\n" << s.capture();
}

// Reads attach frames until `pred` holds for the accumulated output or a
// server event arrives; returns the event, if any.
struct StreamRead {
  std::string output;
  std::vector<ServerEvent> events;
  bool closed = false;
};
inline StreamRead read_stream_until(int fd, const std::function<bool(const StreamRead&)>& done) {
  StreamRead r;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return r;
    auto frame = read_frame(fd);
    if (!frame || !*frame) {
      r.closed = true;
      return r;
    }
    if ((*frame)->frame_type == kDataFrame) {
      r.output += (*frame)->payload;
    } else if ((*frame)->frame_type == kJsonFrame) {
      auto ev = ServerEvent::decode((*frame)->payload);
      EXPECT_TRUE(ev) << (*frame)->payload;
      if (ev) r.events.push_back(*ev);
    }
    if (done(r)) return r;
  }
}

struct Attached {
  UniqueFd fd;
  nlohmann::json result;
  std::string replay;
};
inline std::optional<Attached> attach(WorkerSession& s, op::Attach a) {
  Attached out;
  out.fd = connect_unix(s.paths.socket(s.id));
  if (!out.fd || !write_json(out.fd.get(), Request::create(s.id, a))) return std::nullopt;
  auto frame = read_frame(out.fd.get());
  if (!frame || !*frame) return std::nullopt;
  auto response = frame_json<Response>(std::move(**frame));
  if (!response || !response->ok) return std::nullopt;
  out.result = *response->result;
  auto replay = read_frame(out.fd.get());
  if (!replay || !*replay) return std::nullopt;
  out.replay = (*replay)->payload;
  return out;
}

}  // namespace vorsa::test
