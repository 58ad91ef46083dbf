#include "vo/attach_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "lib/protocol/attach_message.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/protocol/results.hpp"
#include "lib/session/process_identity.hpp"
#include "vo/input_scanner.hpp"
#include "vo/session_list.hpp"
#include "vo/session_switch.hpp"
#include "vo/signal_bridge.hpp"
#include "vo/status_bar.hpp"

namespace vorsa {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kFirstHistoryBytes = 32768;
constexpr uint64_t kSwitchHistoryBytes = 4096;
constexpr size_t kInputBuffer = 8192;
// How long a stream that ended waits for a switch still being prepared.
constexpr auto kSwitchWait = 500ms;
constexpr auto kSwitchPoll = 10ms;

constexpr std::string_view kBanner = "[vorsa attached; Ctrl-b d detaches; Ctrl-b n/p/1-9/l switches]\n";

void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

// Keyboard input for the attached session: one data frame.
Status send_data(AttachShared& s, std::string_view bytes) { return s.socket.send_frame(kDataFrame, bytes); }

// Asks the worker to detach, ends the attach and shuts the connection down.
void detach_attached_client(AttachShared& s) {
  (void)s.socket.send_control(AttachControl{control::Detach{}});
  s.stop();
  s.socket.shutdown();
}

// The input thread: keys to the worker, hotkeys carried out, until the
// user detaches, standard input ends, or the attach ends. An empty standard
// input (/dev/null, or what main put in place of a closed one) ends at
// once, as piped input does at its end: the session's screen is shown and
// the attach detaches.
void run_input(std::shared_ptr<AttachShared> s, SwitchReplay replay, bool stdin_tty) {
  std::vector<char> buf(kInputBuffer);
  InputScanner scanner;
  while (s->running()) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A standard input left non-blocking by another program (the file
    // description is shared) has merely nothing yet: wait for it instead of
    // taking the empty read for an end. Its end or hang-up wakes the poll,
    // and the next read reports it.
    if (n < 0 && errno == EAGAIN && poll_one(STDIN_FILENO, POLLIN, -1)) continue;
    if (n <= 0) {
      detach_attached_client(*s);
      return;
    }
    const std::string_view bytes(buf.data(), static_cast<size_t>(n));
    if (!stdin_tty) {
      // Piped input is the session's, Ctrl-b included.
      if (!send_data(*s, bytes)) {
        detach_attached_client(*s);
        return;
      }
      continue;
    }
    for (InputAction& action : scanner.scan(bytes)) {
      if (auto* data = std::get_if<InputData>(&action)) {
        if (!send_data(*s, data->bytes)) {
          detach_attached_client(*s);
          return;
        }
      } else if (std::holds_alternative<InputDetach>(action)) {
        detach_attached_client(*s);
        return;
      } else {
        const auto& sw = std::get<InputSwitch>(action);
        if (auto st = perform_switch(*s, sw.kind, sw.number, replay); !st) {
          s->transient.set(Transient{st.error().to_string(), AttachClock::now()});
          (void)draw_status_bar(*s, true);
        }
      }
    }
  }
}

// Paints the bar from what is known without asking anybody, and lets the
// status-tick thread fetch a fresh text.
void repaint_status_bar(AttachShared& s) {
  (void)draw_status_bar(s, true, StatusQueries::cached);
  s.request_status_refresh();
}

// The frame loop moves on to a switched-to session: a clean screen, its
// replay, its size, its status row.
void take_over(AttachShared& s, UniqueFd& stream, SwitchOutcome outcome) {
  s.record.set(outcome.record);
  stream = std::move(outcome.stream);
  const uint16_t rows = s.geometry.get().rows;
  s.margins.with([&](MarginTracker& t) {
    t = MarginTracker(t.rows());
    if (rows != 0) t.set_rows(content_rows(rows));
  });
  scan_workload_margins(s, outcome.history);
  replace_screen(s, outcome.history);
  s.last_output.set(AttachClock::now());
  if (const TermGeom geom = s.geometry.get(); geom.rows != 0) {
    (void)s.socket.send_control(AttachControl{control::Resize{content_rows(geom.rows), geom.cols}});
  }
  repaint_status_bar(s);
}

// The stream ended: true when a switch took it over (the loop goes on).
bool continue_with_switch(AttachShared& s, UniqueFd& stream) {
  const auto deadline = AttachClock::now() + kSwitchWait;
  for (;;) {
    if (std::optional<SwitchOutcome> outcome = s.pending_switch.take()) {
      // A signal or a detach that came while the switch was made ends the
      // attach; the outcome's connection closes with it.
      if (!s.running()) return false;
      take_over(s, stream, std::move(*outcome));
      return true;
    }
    if (!s.switching.load() || AttachClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kSwitchPoll);
  }
}

// Session output to the terminal until the stream ends (ok) or fails. The
// line that tells why the worker ended the stream (an error event) goes to
// `ending`: the caller writes it after the terminal reset, whose erase would
// take it off the screen before it could be read.
Status run_frames(AttachShared& s, UniqueFd& stream, std::optional<std::string>& ending) {
  std::optional<FrameReader> reader(std::in_place, stream.get());
  for (;;) {
    auto frame = reader->next();
    bool ended = false;
    if (!frame) {
      // A reset connection or a frame cut short is the worker going away.
      if (frame.error().kind() != ErrorKind::eof && !frame.error().is_os(ECONNRESET)) {
        return std::move(frame).error();
      }
      ended = true;
    } else if (!*frame) {
      ended = true;
    } else if (const FrameView& f = **frame; f.frame_type == kDataFrame) {
      scan_workload_margins(s, f.payload);
      TRY(s.term_out.write_locked(f.payload));
      s.last_output.set(AttachClock::now());
    } else if (f.frame_type == kJsonFrame) {
      const ServerEvent event = TRY(ServerEvent::decode(f.payload));
      if (const auto* error = std::get_if<event::Error>(&event.message)) {
        ending = cat("[vorsa: ", error->message, "]\n");
        ended = true;
      } else if (std::holds_alternative<event::Exit>(event.message)) {
        ended = true;
      } else {
        // The workload changed screen mode or scroll region.
        repaint_status_bar(s);
      }
    } else {
      ended = true;
    }
    if (ended) {
      if (!continue_with_switch(s, stream)) return ok();
      // The reason went with the session switched away from.
      ending.reset();
      reader.emplace(stream.get());
    }
  }
}

}  // namespace

Result<Established> establish(const SessionRecord& record, std::optional<uint64_t> history_bytes, bool want_screen,
                              std::optional<WindowSize> size, const ControlTimeouts& timeouts) {
  UniqueFd fd = TRY(detail::connect_path(record.socket_path, timeouts));
  op::Attach request_op{history_bytes, want_screen, std::nullopt, std::nullopt};
  if (size) {
    request_op.rows = size->rows;
    request_op.cols = size->cols;
  }
  const nlohmann::json result =
      TRY(detail::exchange(fd.get(), Request::create(record.id, request_op), std::nullopt, "missing attach response"));
  // Which replay comes is all the handshake takes of the reply: without a
  // boolean "screen" the worker has not said, and the size follows.
  const std::optional<bool> screen = read_result_member<&AttachReply::screen>(result);

  auto replay = TRY(read_frame(fd.get()));
  if (!replay) return Error("missing history frame", ErrorKind::eof);
  if (replay->frame_type != kDataFrame) return Error("expected history data", ErrorKind::protocol);
  TRY(clear_streaming_deadlines(fd.get()));
  UniqueFd writer(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return Error::last_os("duplicate attach stream socket");
  return Established{std::move(replay->payload), std::move(fd), std::move(writer), screen};
}

Status attach(const Paths& paths, const SessionRecord& record, std::optional<uint64_t> history_bytes) {
  // Refusals come first, so that the session this process runs in, or a
  // finished or unreachable one, is explained before the terminal is
  // touched or the worker connected.
  const std::optional<Uuid> calling = discover_session_id();
  TRY(check_attach_target(record, calling));
  // What the command printed before (start's id and selector) comes first.
  std::fflush(stdout);

  const bool in_tty = ::isatty(STDIN_FILENO) == 1;
  const bool out_tty = ::isatty(STDOUT_FILENO) == 1;
  // A terminal on standard output is measured there; standard input is
  // asked only when standard output is no terminal.
  std::optional<WindowSize> size;
  if (out_tty) {
    size = query_window_size(STDOUT_FILENO);
  } else if (in_tty) {
    size = query_window_size(STDIN_FILENO);
  }
  std::optional<WindowSize> content;
  if (size) content = WindowSize{out_tty ? content_rows(size->rows) : size->rows, size->cols};

  const bool want_screen = !history_bytes;
  Established established = TRY(establish(record, history_bytes.value_or(kFirstHistoryBytes), want_screen, content));
  UniqueFd stream = std::move(established.stream);

  auto shared =
      std::make_shared<AttachShared>(STDOUT_FILENO, paths, record, content ? content->rows : uint16_t{24}, calling);
  std::optional<RawMode> raw;
  if (in_tty) raw.emplace(TRY(RawMode::enter(STDIN_FILENO)));
  std::optional<TerminalUiGuard> guard;
  if (out_tty) guard.emplace(shared->term_out);
  std::unique_ptr<AttachSignalBridge> bridge;

  // Whatever fails from here on leaves the terminal as it was: the other
  // threads are told to stop and the connection is shut down first, so no
  // paint outlives the reset.
  auto fail = [&](Error error) -> Status {
    shared->stop();
    shared->socket.shutdown();
    if (bridge) bridge->stop_and_restore();
    guard.reset();
    if (raw) raw->restore();
    return error;
  };

  (void)shared->socket.exchange(std::move(established.writer));

  if (in_tty || out_tty) {
    auto installed = AttachSignalBridge::install([s = shared] {
      s->stop();
      s->socket.shutdown();
    });
    if (!installed) return fail(std::move(installed).error());
    bridge = std::move(*installed);
  }

  if (out_tty) {
    if (size) apply_terminal_layout(*shared, size->rows, size->cols);
    write_stderr(kBanner);
  }
  scan_workload_margins(*shared, established.replay);
  if (auto st = shared->term_out.write_locked(established.replay); !st) return fail(std::move(st).error());
  std::string().swap(established.replay);
  if (out_tty) repaint_status_bar(*shared);
  // A worker that did not say whether it sent the screen learns the size
  // now; one that did took it from the request.
  if (content && !established.screen) {
    auto st = shared->socket.send_control(AttachControl{control::Resize{content->rows, content->cols}});
    if (!st) return fail(std::move(st).error());
  }

  const SwitchReplay replay{history_bytes.value_or(kSwitchHistoryBytes), want_screen};
  auto input = start_thread_blocking_attach_signals("attach-input",
                                                    [s = shared, replay, in_tty] { run_input(s, replay, in_tty); });
  if (!input) return fail(std::move(input).error());
  input->detach();
  if (out_tty) {
    auto resize =
        start_thread_blocking_attach_signals("attach-resize", [s = shared, size] { run_resize_poll(s, size); });
    if (!resize) return fail(std::move(resize).error());
    resize->detach();
    auto tick = start_thread_blocking_attach_signals("attach-status", [s = shared] { run_status_tick(s); });
    if (!tick) return fail(std::move(tick).error());
    tick->detach();
  }

  std::optional<std::string> ending;
  if (auto st = run_frames(*shared, stream, ending); !st) return fail(std::move(st).error());

  // The normal end: the worker sees the client leave, the terminal is
  // reset and its modes restored, the reason the worker gave is shown on
  // the clean screen, and only then a caught signal is raised.
  (void)shared->pending_switch.take();
  shared->stop();
  shared->socket.shutdown();
  guard.reset();
  if (raw) raw->restore();
  if (ending) write_stderr(*ending);
  if (bridge) {
    bridge->stop_and_restore();
    if (const int sig = bridge->signal(); sig != 0) ::raise(sig);
  }
  return ok();
}

}  // namespace vorsa
