#include "worker/attach_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "lib/base/integer.hpp"
#include "lib/base/test_seams.hpp"
#include "lib/protocol/attach_message.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/results.hpp"
#include "lib/sys/socket.hpp"
#include "lib/sys/thread.hpp"
#include "screen/screen_tracker.hpp"
#include "worker/control_socket.hpp"
#include "worker/key_thread_scheduling.hpp"
#include "worker/termination.hpp"
#include "worker/worker_log.hpp"
#include "worker/worker_runtime.hpp"

namespace vorsa {
namespace {

// How long one write to a stream may stay blocked before the stream ends:
// the connection's 10 s, or in a test build what
// VORSA_TEST_STREAM_WRITE_TIMEOUT_MS says, so that an end-to-end test whose
// client falls far behind on a loaded machine is not cut off for it.
std::chrono::milliseconds stream_write_timeout() {
  static const std::chrono::milliseconds timeout(test_seam_number("VORSA_TEST_STREAM_WRITE_TIMEOUT_MS", 600000)
                                                     .value_or(std::chrono::milliseconds(kControlIoTimeout).count()));
  return timeout;
}

// The writing half of the stream, a second descriptor on the same socket.
// One writer at a time, without a lock of its own: the connection thread
// writes the handshake before the output thread starts, and the output
// thread everything after it. While the output thread waits for events it
// lends the writer to whoever offers output (DirectSink), which writes a
// frame without waiting and queues the rest of it, under the client
// channel's lock that the output thread takes before it writes again.
struct StreamWriter final : DirectSink {
  UniqueFd fd;

  Status frame(uint8_t type, std::string_view payload) { return write_frame(fd.get(), type, payload); }
  Status event(const ServerEvent& event) { return write_json(fd.get(), event); }
  Status rest(std::string_view bytes) { return send_all(fd.get(), bytes); }
  void shutdown() { ::shutdown(fd.get(), SHUT_RDWR); }

  std::optional<std::string> write_now(std::string_view payload) override {
    // A failed socket takes nothing: the output thread meets the failure
    // with the queued frame and ends the stream.
    const size_t sent = send_frame_now(fd.get(), kDataFrame, payload).value_or(0);
    if (sent == 0) return std::nullopt;
    return frame_rest(kDataFrame, payload, sent);
  }
};

// Both registrations of one attached client; dropping it undoes them: the
// table entry first, whose departure may hand the terminal size to the next
// most recently active client, then the hub subscriber. Unsubscribed, the
// output thread ends the stream, and a client that sees that end must find
// the size already handed over.
class AttachGuard {
 public:
  AttachGuard(std::shared_ptr<WorkerRuntime> runtime, uint64_t client_id, uint64_t subscriber_id)
      : runtime_(std::move(runtime)), client_id_(client_id), subscriber_id_(subscriber_id) {}
  AttachGuard(const AttachGuard&) = delete;
  AttachGuard& operator=(const AttachGuard&) = delete;
  ~AttachGuard() {
    runtime_->remove_client(client_id_);
    runtime_->hub->unsubscribe(subscriber_id_);
  }

 private:
  std::shared_ptr<WorkerRuntime> runtime_;
  uint64_t client_id_;
  uint64_t subscriber_id_;
};

// Forwards hub events to the socket until a final event, a failed write,
// or the end of the queues; then shuts the socket down, which ends the
// input loop.
void run_output(OutputReceiver receiver, std::shared_ptr<StreamWriter> writer,
                const std::shared_ptr<WorkerRuntime>& runtime, uint64_t subscriber_id, bool want_screen) {
  for (bool more = true; more;) {
    std::optional<OutputEvent> next = receiver.recv(writer.get());
    if (!next) break;
    Status written = std::visit(
        [&](auto& e) -> Status {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, OutputEvent::Data>) {
            Status st = writer->frame(kDataFrame, e.bytes);
            receiver.recycle(std::move(e.bytes));  // the next chunk reuses its storage
            return st;
          } else if constexpr (std::is_same_v<T, OutputEvent::Layout>) {
            // Only a client that renders the screen cares where it changed.
            if (!want_screen) return ok();
            return writer->event(ServerEvent{event::Layout{e.alt_screen, e.margins_reset, e.erase_reset}});
          } else if constexpr (std::is_same_v<T, OutputEvent::Rest>) {
            Status st = writer->rest(e.bytes);
            receiver.recycle(std::move(e.bytes));
            return st;
          } else if constexpr (std::is_same_v<T, OutputEvent::Exit>) {
            more = false;
            return writer->event(ServerEvent{event::Exit{e.info}});
          } else {
            more = false;
            const std::optional<bool> fell_behind = e.fell_behind ? std::optional(true) : std::nullopt;
            return writer->event(ServerEvent{event::Error{e.message, fell_behind}});
          }
        },
        next->value);
    if (!written) {
      // A client that is gone is no news; one that took nothing for the
      // whole time-out is cut off without a word, so the log says why.
      if (written.error().is_os(EAGAIN)) {
        log_worker_line(cat("attach stream: the client took no output for ", stream_write_timeout().count(),
                            " ms; its stream ends"));
      }
      break;
    }
  }
  runtime->hub->unsubscribe(subscriber_id);
  writer->shutdown();
}

// Reads the client's frames until one of the stream's ends. Only a control
// message that does not decode is a failure.
Status run_input(int fd, WorkerRuntime& runtime, uint64_t client_id) {
  KeyThreadScheduling scheduling;
  FrameReader reader(fd);
  for (;;) {
    // The policy counts when the next frame wakes the thread: settled
    // before waiting, it costs no key its time.
    scheduling.refresh();
    auto frame = reader.next();
    if (!frame || !*frame) return ok();  // end of stream, read failure, malformed frame
    const FrameView& f = **frame;
    if (f.frame_type == kDataFrame) {
      runtime.note_client_input(client_id);
      // A workload that has exited, or whose terminal has closed or hung
      // up, takes no input any more, yet the session's final event is on
      // its way: the input is dropped and the stream waits for that event,
      // so the client learns how the session ended (an end without it reads
      // as a cut-off). A workload that is there but does not read its input
      // in time ends the stream.
      if (Status sent = runtime.send(f.payload); !sent && sent.error().kind() == ErrorKind::timed_out) return ok();
    } else if (f.frame_type == kJsonFrame) {
      AttachControl control = TRY(AttachControl::decode(f.payload));
      // A resize or signal the worker cannot apply changes nothing and the
      // stream goes on: no attach-control message is answered, so there is
      // nobody to tell, and the client's next resize tries again.
      if (const auto* r = std::get_if<control::Resize>(&control.message)) {
        (void)runtime.resize_client(client_id, r->rows, r->cols);
      } else if (const auto* s = std::get_if<control::Signal>(&control.message)) {
        (void)runtime.signal_from_client(client_id, s->signal);
      } else {
        return ok();  // detach
      }
    } else {
      return ok();  // type 3
    }
  }
}

}  // namespace

Status handle_attach(UniqueFd conn, const std::shared_ptr<WorkerRuntime>& runtime, const std::string& request_id,
                     const op::Attach& request) {
  std::optional<TerminalSize> geometry;
  if (request.rows && request.cols) geometry = TRY(validate_size(*request.rows, *request.cols));

  // A stream may stay idle for as long as the client likes; a write keeps
  // its time-out.
  TRY(set_socket_timeout(conn.get(), SO_RCVTIMEO, std::chrono::milliseconds(0)).context("set control read timeout"));
  TRY(set_socket_timeout(conn.get(), SO_SNDTIMEO, stream_write_timeout()).context("set control write timeout"));

  AttachRegistration registered = TRY(runtime->attach(geometry, request.want_screen, request.history_bytes));
  const uint64_t client_id = registered.client_id;
  Subscription& subscription = registered.subscription;
  std::optional<AttachGuard> guard;
  guard.emplace(runtime, client_id, subscription.id);

  auto writer = std::make_shared<StreamWriter>();
  writer->fd = UniqueFd(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer->fd) return Error::last_os("duplicate attach stream socket");

  {
    const std::string_view replay = subscription.replay.view();
    const ResultOf<op::Attach> reply{.history_bytes = replay.size(), .screen = request.want_screen};
    TRY(write_json(writer->fd.get(), Response::success(request_id, to_json_value(reply))));
    TRY(writer->frame(kDataFrame, replay));
  }
  // Sent: the replay (up to 16 MiB, shared with other clients) is not kept
  // for the life of the stream.
  subscription.replay.reset();

  auto output = start_thread("attach-output", [receiver = std::move(subscription.receiver), writer, runtime,
                                               id = subscription.id, screen = request.want_screen]() mutable {
    run_output(std::move(receiver), writer, runtime, id, screen);
  });
  if (!output) {
    // The stream cannot run without its output thread: release the
    // registration and end it here.
    guard.reset();
    ::shutdown(conn.get(), SHUT_RDWR);
    return std::move(output).error();
  }

  Status input = run_input(conn.get(), *runtime, client_id);

  // Dropping the registration (before the shutdown: see the guard) closes
  // the client's queues; with the socket shut down the output thread cannot
  // block in a write either, so the join is short.
  guard.reset();
  ::shutdown(conn.get(), SHUT_RDWR);
  output->join();
  return input;
}

}  // namespace vorsa
