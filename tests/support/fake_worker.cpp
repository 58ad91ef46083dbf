/*
 * Plays the worker's side of the control socket from one background thread, with a callback
 * choosing each answer. The constructor binds the socket before starting the thread, so clients
 * can connect once it returns. serve() reads a request, records it under mu_, runs the script and
 * replies. Closing the write end of a pipe wakes its polls, and the destructor then joins the
 * thread.
 */
#include "support/fake_worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "lib/base/path.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/sys/socket.hpp"

namespace vorsa::test {

UniqueFd listen_at(const std::string& path) {
  if (auto dir = path_parent(path)) {
    EXPECT_TRUE(ensure_private_dir(*dir));
  }
  ::unlink(path.c_str());
  // Binding fails if the path still exists, which is why it was unlinked just before.
  auto listener = listen_unix(path);
  EXPECT_TRUE(listener) << listener.error().to_string();
  return listener ? std::move(*listener) : UniqueFd();
}

FakeWorker::FakeWorker(const std::string& socket_path, Script script) : script_(std::move(script)) {
  listener_ = listen_at(socket_path);
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  stop_read_ = UniqueFd(pipe_fds[0]);
  stop_write_ = UniqueFd(pipe_fds[1]);
  thread_ = std::thread([this] { serve(); });
}

FakeWorker::~FakeWorker() {
  stop_write_.reset();  // the serving thread sees the hang-up and ends
  if (thread_.joinable()) thread_.join();
}

std::vector<FakeWorker::Exchange> FakeWorker::exchanges() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeWorker::serve() {
  for (;;) {
    struct pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The hang-up arrives as POLLHUP, which poll reports unasked, so any event counts. Checking it
    // first means stopping wins over a waiting client.
    if (p[1].revents != 0) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    auto frame = read_frame(conn.get());
    if (!frame || !*frame) continue;
    auto request = frame_json<Request>(std::move(**frame));
    if (!request) continue;
    Exchange exchange{*request, std::nullopt};
    if (std::holds_alternative<op::Send>(request->op)) {
      auto data = read_frame(conn.get());
      if (data && *data) exchange.data = std::move((*data)->payload);
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply, so a client holding its answer finds the request in
      // exchanges(). The lock is released before the script runs, so the script may itself call
      // exchanges().
      seen_.push_back(exchange);
    }
    const Answer answer = script_(exchange);
    if (answer.delay.count() > 0) {
      struct pollfd stop = {stop_read_.get(), POLLIN, 0};
      // This poll is a sleep that can be interrupted: 0 means the full delay passed, anything else
      // ends the thread without an answer.
      if (::poll(&stop, 1, static_cast<int>(answer.delay.count())) != 0) return;
    }
    if (answer.hang_up) continue;
    const Response response = answer.ok ? Response::success(request->request_id, answer.result)
                                        : Response::error(request->request_id, answer.error);
    if (!write_json(conn.get(), response)) continue;
    if (answer.data) (void)write_frame(conn.get(), kDataFrame, *answer.data);
  }
}

}  // namespace vorsa::test
