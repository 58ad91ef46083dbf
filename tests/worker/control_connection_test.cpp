// One control connection served over a socket pair, against a runtime
// around a real workload (no service threads): each operation's reply and
// the refusals that are answered.
#include "worker/control_connection.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/sys/proc.hpp"
#include "session_harness.hpp"

namespace vorsa {
namespace {

using test::SessionHarness;

struct Exchange {
  std::optional<Response> response;  // none: closed without one
  std::optional<std::string> data;   // the data frame after it, if any
};

// Writes the request (and `data` as a data frame), serves the connection,
// reads what came back.
Exchange serve(const std::shared_ptr<WorkerRuntime>& runtime, const Request& request,
               std::optional<std::string> data = std::nullopt) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd client(sv[0]);
  EXPECT_TRUE(write_json(client.get(), request));
  if (data) {
    EXPECT_TRUE(write_frame(client.get(), kDataFrame, *data));
  }
  ::shutdown(client.get(), SHUT_WR);
  (void)handle_connection(UniqueFd(sv[1]), runtime);
  Exchange out;
  auto frame = read_frame(client.get());
  if (!frame || !*frame) return out;
  auto response = frame_json<Response>(std::move(**frame));
  EXPECT_TRUE(response);
  if (!response) return out;
  EXPECT_EQ(response->request_id, request.request_id);
  out.response = *response;
  auto more = read_frame(client.get());
  if (more && *more) out.data = (*more)->payload;
  return out;
}

TEST(ControlConnection, AnswersEachOperationOrItsRefusal) {
  SessionHarness h({"/bin/sh", "-c", "sleep 30"}, {.service_threads = false});
  auto& rt = *h.runtime;
  const Uuid id = h.record.id;
  auto req = [&](Operation op) { return Request::create(id, std::move(op)); };

  struct Case {
    std::string what;
    Request request;
    std::optional<std::string> data;
    std::optional<nlohmann::json> result;  // expected result, or
    std::string error;                     // the expected error text
  };
  const std::vector<Case> cases{
      {"ping", req(op::Ping{}), {}, nlohmann::json{{"id", id.to_string()}, {"pong", true}}, ""},
      {"send", req(op::Send{3}), "abc", nlohmann::json{{"bytes", 3}}, ""},
      {"send, short frame", req(op::Send{5}), "abcd", {}, "data length mismatch"},
      {"resize", req(op::Resize{0, 0}), {}, nlohmann::json::object(), ""},
      {"resize, too big",
       req(op::Resize{600, 600}),
       {},
       {},
       "terminal size 600x600 exceeds the maximum of 262144 cells"},
      {"kill grace", req(op::Kill{SIGTERM, 30001}), {}, {}, "kill grace exceeds maximum of 30000 ms"},
      {"state",
       req(op::ReportState{"Working"}),
       {},
       {},
       "invalid reported state \"Working\"; expected one of [\"idle\", \"waiting\", \"working\"]"},
      {"tag", req(op::Rename{h.sandbox.root(), std::string(65, 't')}), {}, {}, "tag must contain 1..64 bytes"},
      {"entered lines of a shell, which keeps none", req(op::EnteredLines{}), {}, nlohmann::json::object(), ""},
  };
  for (const auto& c : cases) {
    Exchange got = serve(h.runtime, c.request, c.data);
    ASSERT_TRUE(got.response) << c.what;
    if (c.result) {
      EXPECT_TRUE(got.response->ok) << c.what << ": " << got.response->error_text.value_or("");
      EXPECT_EQ(got.response->result, c.result) << c.what;
    } else {
      EXPECT_FALSE(got.response->ok) << c.what;
      EXPECT_FALSE(got.response->result) << c.what;
      EXPECT_EQ(got.response->error_text, c.error) << c.what;
    }
    EXPECT_FALSE(got.data) << c.what;
  }

  // A send without its data frame gets no response.
  EXPECT_FALSE(serve(h.runtime, req(op::Send{5})).response);

  // Captures: {"bytes": n}, then the n bytes.
  Exchange none = serve(h.runtime, req(op::Capture{0}));
  ASSERT_TRUE(none.response && none.data);
  EXPECT_EQ(none.response->result, (nlohmann::json{{"bytes", 0}}));
  EXPECT_EQ(*none.data, "");
  Exchange screen = serve(h.runtime, req(op::CaptureScreen{true}));
  ASSERT_TRUE(screen.response && screen.data);
  EXPECT_EQ(screen.response->result, (nlohmann::json{{"bytes", screen.data->size()}}));

  // Once nothing of the session is alive, and once the terminal is closed.
  Exchange status = serve(h.runtime, req(op::Status{}));
  ASSERT_TRUE(status.response && status.response->ok);
  EXPECT_TRUE(status.response->result->contains("foreground_command"));
  EXPECT_FALSE(status.response->result->contains("cgroup"));
  rt.set_workload_running(false);
  EXPECT_EQ(serve(h.runtime, req(op::Send{1}), "x").response->error_text, "workload has exited");
  rt.set_workload_running(true);
  rt.close_terminal();
  EXPECT_EQ(serve(h.runtime, req(op::Send{1}), "x").response->error_text, "PTY is closed");
  EXPECT_EQ(serve(h.runtime, req(op::Resize{30, 90})).response->error_text, "PTY is closed");
  status = serve(h.runtime, req(op::Status{}));
  ASSERT_TRUE(status.response && status.response->ok);
  EXPECT_FALSE(status.response->result->contains("foreground_command"));
}

// A client that timed out while its request waited in the queue, and closed
// the connection: the request is dropped, not carried out. (The clients of
// the test above only shut down their writing side; they still wait for
// the answer and are served.)
TEST(ControlConnection, DropsTheRequestOfAClientThatHasClosedItsConnection) {
  SessionHarness h({"/bin/sh", "-c", "sleep 30"}, {.service_threads = false});
  const Uuid id = h.record.id;
  const SessionRecord before = h.on_disk();
  struct Case {
    Request request;
    std::optional<std::string> data;
  };
  const std::vector<Case> cases{
      {Request::create(id, op::Kill{SIGKILL, 0}), {}},
      {Request::create(id, op::Resize{30, 90}), {}},
      {Request::create(id, op::Rename{h.sandbox.root(), "renamed"}), {}},
      {Request::create(id, op::ReportState{"working"}), {}},
      {Request::create(id, op::Send{3}), "abc"},
      {Request::create(id, op::Attach{.history_bytes = 0, .want_screen = false, .rows = 50, .cols = 150}), {}},
  };
  for (const auto& c : cases) {
    const std::string name(operation_name(c.request.op));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
      UniqueFd client(sv[0]);
      ASSERT_TRUE(write_json(client.get(), c.request));
      if (c.data) {
        ASSERT_TRUE(write_frame(client.get(), kDataFrame, *c.data));
      }
    }
    Status served = handle_connection(UniqueFd(sv[1]), h.runtime);
    ASSERT_FALSE(served) << name;
    EXPECT_EQ(served.error().to_string(), "client closed the connection before its " + name + " request " +
                                              c.request.request_id + " was carried out; request dropped");
  }
  auto workload = read_process_stat(h.workload_pid);
  ASSERT_TRUE(workload && *workload);
  EXPECT_FALSE(proc_state_dead((*workload)->state));
  struct winsize ws {};
  ASSERT_EQ(::ioctl(h.terminal.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 24);
  EXPECT_EQ(ws.ws_col, 80);
  EXPECT_EQ(h.on_disk(), before);
}

}  // namespace
}  // namespace vorsa
