#include "vo/attach/attach_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/protocol/attach_message.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/session_discovery.hpp"
#include "lib/sys/deadline.hpp"
#include "vo/attach/attach_signals.hpp"
#include "vo/attach/attach_state.hpp"
#include "vo/attach/handshake.hpp"
#include "vo/attach/input_scanner.hpp"
#include "vo/attach/session_output.hpp"
#include "vo/attach/session_switch.hpp"
#include "vo/attach/status_bar.hpp"
#include "vo/attach/status_refresh.hpp"
#include "vo/attach/terminal_guard.hpp"
#include "vo/attach/terminal_layout.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kFirstHistoryBytes = 32768;
constexpr uint64_t kSwitchHistoryBytes = 4096;
constexpr size_t kInputBuffer = 8192;
// How long a stream that ended waits for a switch still being prepared.
constexpr auto kSwitchWait = 500ms;

// A terminal in raw mode (keys read from it) would leave the cursor in its
// column after a line feed alone.
constexpr std::string_view kBanner = "[vorsa attached; Ctrl-b d detaches; Ctrl-b n/p/1-9/l switches]\r\n";

// A failure has nowhere else to go: standard error is where failures go.
void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

// Keyboard input for the attached session: one data frame.
Status send_data(AttachShared& s, std::string_view bytes) { return s.socket.send_frame(kDataFrame, bytes); }

// Ends the attach, asks the worker to detach and shuts the connection down.
// The attach ends first: the worker may end the stream on the request at
// once, and the frame loop that sees that end must know it for ours, not a
// cut-off. The shutdown ends the attach whether or not the request got
// through: the worker sees the client go either way.
void detach_attached_client(AttachShared& s) {
  s.stop();
  (void)s.socket.send_control(AttachControl{control::Detach{}});
  s.close_attach();
}

// The input thread: keys to the worker, hotkeys carried out, until the
// user detaches, standard input ends, or the attach ends. Input that is no
// terminal's (a pipe, a file) is the session's as it is, Ctrl-b included;
// its end detaches, as does an empty one (/dev/null, or what main put in
// place of a closed one) at once.
void run_input(const std::shared_ptr<AttachShared>& s, SwitchReplay replay, bool stdin_tty) {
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
    // Keys that an ended connection cannot take are lost with it, and are
    // no detach: the frame loop, which reads that connection, finds its end
    // and decides how the attach goes on.
    const std::string_view bytes(buf.data(), static_cast<size_t>(n));
    if (!stdin_tty) {
      (void)send_data(*s, bytes);
      continue;
    }
    for (InputAction& action : scanner.scan(bytes)) {
      if (auto* data = std::get_if<InputData>(&action)) {
        (void)send_data(*s, data->bytes);
      } else if (std::holds_alternative<InputDetach>(action)) {
        detach_attached_client(*s);
        return;
      } else {
        const auto& sw = std::get<InputSwitch>(action);
        if (auto st = perform_switch(*s, sw.kind, sw.number, replay); !st) {
          s->transient.set(Transient{st.error().to_string(), s->now()});
          (void)draw_status_bar(*s, true);  // whether it painted asks nothing of this thread
        }
      }
    }
  }
}

// Paints the bar from what is known without asking anybody, and lets the
// status-tick thread fetch a fresh text.
void repaint_status_bar(AttachShared& s) {
  (void)draw_status_bar(s, true, StatusQueries::cached);  // not painted: no status row, or a paint owed
  s.request_status_refresh();
}

// Session output to the terminal, and what it asks of the bar: painted
// again when the output may have erased it or moved the region, or when a
// paint was put off until the output ended a sequence.
Status show_output(AttachShared& s, std::string_view bytes) {
  const SessionScreen::Relayed relayed = TRY(relay_output(s, bytes));
  if (relayed.layout_changed) {
    repaint_status_bar(s);
  } else if (relayed.paint_owed) {
    (void)draw_status_bar(s, true, StatusQueries::cached);  // not painted: still owed, or no status row
  }
  return ok();
}

// The frame loop moves on to a switched-to session: a clean screen, its
// replay, its size, its status row. A terminal that cannot take the replay
// ends the attach, as it does for any output.
Status take_over(AttachShared& s, UniqueFd& stream, SwitchOutcome outcome) {
  s.record.set(outcome.record);
  stream = std::move(outcome.stream);
  TRY(replace_screen(s, outcome.history));
  s.last_output.set(s.now());
  if (const TermGeom geom = s.geometry.get(); geom.rows != 0) {
    // A connection that cannot take it has ended: the next read finds that.
    (void)s.socket.send_control(AttachControl{control::Resize{content_rows(geom.rows), geom.cols}});
  }
  repaint_status_bar(s);
  return ok();
}

// The stream ended: true when a switch took it over (the loop goes on).
Result<bool> continue_with_switch(AttachShared& s, UniqueFd& stream) {
  std::optional<SwitchOutcome> outcome = s.wait_for_switch(kSwitchWait);
  if (!outcome) return false;
  // A signal or a detach that came while the switch was made ends the
  // attach; the outcome's connection closes with it.
  if (!s.running()) return false;
  TRY(take_over(s, stream, std::move(*outcome)));
  return true;
}

// Why a stream ends that the worker ended without an exit event: the
// worker cuts off a client that takes no output for its write time-out,
// and cannot say so on a connection that takes nothing.
constexpr std::string_view kCutOff =
    "the worker ended the attach stream before the session ended (a client that takes no output for 10 s is cut "
    "off)";

// A fresh stream after a cut-off is asked for at most this often, so that
// a worker that cuts every stream off at once is not asked in a busy loop.
constexpr auto kAttachAgainPause = 1000ms;

// The worker cut the client off (`why`) while the session may go on. A
// terminal gets the session's screen as it is now, fetched as after a size
// change, and the attach goes on; only when that fails does it end, as a
// failure. Output that is no terminal would lose what went by unseen: the
// attach ends as a failure that says so. `last`: when this was done last.
Status attach_again(AttachShared& s, std::string_view why, std::optional<AttachClock::time_point>& last) {
  if (!s.terminal_output) return Error(cat(why, "; the output from there on is missing"));
  if (last && s.now() - *last < kAttachAgainPause) {
    (void)s.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kAttachAgainPause - (s.now() - *last)), false);
  }
  last = s.now();
  return fetch_screen_again(s).context(cat(why, "; attaching again failed"));
}

// How long a stream that ended with no word is given to show whether its
// worker went: a worker killed outright closes its connections on its way
// out, a moment before it is gone.
constexpr auto kWorkerEndWait = 500ms;

// The end of a stream that could not be taken up again (`failure`), told
// by the session's worker when it is gone: the worker that ended (killed,
// or crashed) is the cause, not the client. A session whose record says it
// ended ends the attach as its exit event would. While the worker still
// runs, the failure stands.
Status unless_worker_ended(AttachShared& s, Error failure) {
  const SessionRecord attached = s.record.get();
  auto now = read_record(s.paths.record(attached.id));
  if (!now || now->id != attached.id) return failure;
  if (phase_is_finished(now->phase)) return ok();
  const Deadline deadline = Deadline::after(kWorkerEndWait);
  while (now->worker_alive()) {
    if (deadline.passed()) return failure;
    (void)deadline.sleep_poll("wait for the worker's end", 10ms);
  }
  const std::string id = attached.id.to_string();
  return Error(cat("the worker of session ", id,
                   " ended while it was attached (state: ", listed_state_name(listed_phase(*now)), "); see `vo status ",
                   id, "`, and `vo kill ", id, "` reclaims it"));
}

// Session output to the terminal until the stream ends (ok) or fails. The
// line that tells why the worker ended the stream (an error event) goes to
// `ending`: the caller writes it after the terminal reset, whose erase would
// take it off the screen before it could be read.
Status run_frames(AttachShared& s, UniqueFd& stream, std::optional<std::string>& ending) {
  std::optional<FrameReader> reader(std::in_place, stream.get());
  std::optional<AttachClock::time_point> attached_again;
  for (;;) {
    auto frame = reader->next();
    bool ended = false;
    // Why the worker cut the client off, when it did: it dropped the client
    // for falling behind the output (it says so), or the stream ended with
    // no final event (whether a detach of ours ended it is asked below).
    std::optional<std::string> cut_off;
    if (!frame) {
      // A reset connection or a frame cut short is the worker going away.
      if (frame.error().kind() != ErrorKind::eof && !frame.error().is_os(ECONNRESET)) {
        return std::move(frame).error();
      }
      ended = true;
      cut_off = kCutOff;
    } else if (!*frame) {
      ended = true;
      cut_off = kCutOff;
    } else if (const FrameView& f = **frame; f.frame_type == kDataFrame) {
      TRY(show_output(s, f.payload));
      s.last_output.set(s.now());
    } else if (f.frame_type == kJsonFrame) {
      const ServerEvent event = TRY(ServerEvent::decode(f.payload));
      if (const auto* error = std::get_if<event::Error>(&event.message)) {
        if (error->fell_behind.value_or(false)) {
          cut_off = error->message;
        } else {
          ending = cat("[vorsa: ", error->message, "]\n");
        }
        ended = true;
      } else if (std::holds_alternative<event::Exit>(event.message)) {
        ended = true;
      }
      // A layout event (the workload changed screen mode or scroll region)
      // tells what the session's screen followed here already showed, at
      // the point of the output where it happened.
    } else {
      ended = true;
    }
    if (!ended) continue;
    // A switch (or a screen fetched after a size change) shuts the stream
    // it replaces down, as a detach or a signal shuts down the attach's
    // own: only an end that none of them explains is a cut-off.
    if (!TRY(continue_with_switch(s, stream))) {
      if (!cut_off || !s.running()) return ok();
      if (auto again = attach_again(s, *cut_off, attached_again); !again) {
        return unless_worker_ended(s, std::move(again).error());
      }
      if (!TRY(continue_with_switch(s, stream))) return ok();
    }
    // The reason went with the stream that was replaced.
    ending.reset();
    reader.emplace(stream.get());
  }
}

// Which standard streams are terminals, and the size the attach starts
// with. A terminal on standard output is measured there; standard input is
// asked only when standard output is no terminal. The session's part of it
// leaves the last row to the status bar only on a terminal on standard
// output.
struct TerminalSides {
  bool in_tty = false;
  bool out_tty = false;
  std::optional<WindowSize> size;     // the whole terminal
  std::optional<WindowSize> content;  // the session's part of it
};

TerminalSides measure_terminal() {
  TerminalSides t;
  t.in_tty = ::isatty(STDIN_FILENO) == 1;
  t.out_tty = ::isatty(STDOUT_FILENO) == 1;
  if (t.out_tty) {
    t.size = query_window_size(STDOUT_FILENO);
  } else if (t.in_tty) {
    t.size = query_window_size(STDIN_FILENO);
  }
  if (t.size) t.size = attached_size(*t.size, t.out_tty);
  if (t.size) t.content = WindowSize{t.out_tty ? content_rows(t.size->rows) : t.size->rows, t.size->cols};
  return t;
}

// One attach, from its first change to the terminal to the terminal put
// back. However it ends -- the stream's end, a detach, a signal, or an
// error of any step, the set-up's included -- end() runs once (the
// destructor calls it) and tears down in the one order: the other threads
// told to stop and the connection shut down, so that the worker sees the
// client leave and no paint outlives the reset; a switch still waiting
// dropped with its connection; the terminal reset; raw mode left; the
// reason the worker gave written on the clean screen; and last the signal
// handlers put back, so that a signal that comes meanwhile still ends the
// attach in order.
class AttachSession {
 public:
  AttachSession(const Paths& paths, const SessionRecord& record, const std::optional<Uuid>& calling,
                const TerminalSides& sides, Established established)
      : sides_(sides),
        established_(std::move(established)),
        shared_(std::make_shared<AttachShared>(STDOUT_FILENO, paths, record, calling)) {
    shared_->terminal_output = sides.out_tty;
  }
  ~AttachSession() { end(); }
  AttachSession(const AttachSession&) = delete;
  AttachSession& operator=(const AttachSession&) = delete;

  // The set-up, then session output to the terminal until the stream ends.
  Status run(const SwitchReplay& replay) {
    TRY(take_terminal());
    TRY(show_replay());
    TRY(start_threads(replay));
    return run_frames(*shared_, established_.stream, ending_);
  }

  // The teardown. Returns the signal caught during the attach, 0 for none;
  // a second call only returns it again.
  int end() {
    if (!std::exchange(ended_, true)) {
      shared_->close_attach();
      shared_->drop_pending_switch();
      guard_.reset();
      if (raw_) raw_->restore();
      if (ending_) write_stderr(*ending_);
      if (signals_) signals_->stop_and_restore();
    }
    return signals_ ? signals_->signal() : 0;
  }

 private:
  // Raw mode, the reset guard, the writing side of the stream, and the
  // signals that end the attach in order; each only where there is a
  // terminal for it: raw mode on standard input, the reset on standard
  // output, the signals on either.
  Status take_terminal() {
    if (sides_.in_tty) raw_.emplace(TRY(RawMode::enter(STDIN_FILENO)));
    if (sides_.out_tty) guard_.emplace(shared_->term_out);
    (void)shared_->socket.exchange(std::move(established_.writer));  // the socket had none
    if (sides_.in_tty || sides_.out_tty) {
      signals_ = TRY(AttachSignals::install([s = shared_] { s->close_attach(); }));
    }
    return ok();
  }

  // The layout, the banner, the replay and the status row; and the size,
  // for a worker that did not say whether it sent the screen (one that did
  // took it from the request). Output that is no terminal gets the
  // session's bytes alone.
  Status show_replay() {
    if (sides_.out_tty) {
      if (sides_.size) {
        apply_terminal_layout(*shared_, sides_.size->rows, sides_.size->cols);
        TRY(start_screen());
      }
      write_stderr(kBanner);
    }
    TRY(relay_output(*shared_, established_.replay));
    std::string().swap(established_.replay);
    if (sides_.out_tty) repaint_status_bar(*shared_);
    if (sides_.content && !established_.screen) {
      TRY(shared_->socket.send_control(AttachControl{control::Resize{sides_.content->rows, sides_.content->cols}}));
    }
    return ok();
  }

  // The session's screen is followed from here on: the terminal is put in
  // the state it starts in (pen, character sets and writing modes as a
  // screen starts with them), with the cursor at the start of the last of
  // the session's rows, where the banner then scrolls the rows above it. A
  // replay of the rendered screen starts by clearing it; one of raw history
  // scrolls up from there.
  Status start_screen() {
    shared_->screen.with([&](SessionScreen& screen) { screen.start(sides_.content->rows, sides_.content->cols); });
    const std::string start = cat("\x1b[0m", kWritingModeReset, "\x1b[", sides_.content->rows, ";1H");
    TRY(relay_output(*shared_, start));
    return ok();
  }

  Status start_threads(const SwitchReplay& replay) {
    TRY(start_thread_blocking_attach_signals("attach-input", [s = shared_, replay, in_tty = sides_.in_tty] {
      run_input(s, replay, in_tty);
    })).detach();
    if (!sides_.out_tty) return ok();
    TRY(start_thread_blocking_attach_signals("attach-resize", [s = shared_, size = sides_.size] {
      run_resize_poll(s, size);
    })).detach();
    TRY(start_thread_blocking_attach_signals("attach-status", [s = shared_] { run_status_tick(s); })).detach();
    return ok();
  }

  const TerminalSides sides_;
  Established established_;
  std::shared_ptr<AttachShared> shared_;
  std::optional<RawMode> raw_;
  std::optional<TerminalUiGuard> guard_;
  std::unique_ptr<AttachSignals> signals_;
  std::optional<std::string> ending_;  // the line that tells why the worker ended the stream
  bool ended_ = false;
};

}  // namespace

Status attach(const Paths& paths, const SessionRecord& record, std::optional<uint64_t> history_bytes) {
  // Refusals come first, so that the session this process runs in, or a
  // finished or unreachable one, is explained before the terminal is
  // touched or the worker connected.
  const std::optional<Uuid> calling = discover_session_id(paths.state_dir);
  TRY(check_attach_target(record, calling));
  // What the command printed before (start's id and selector) comes first.
  std::fflush(stdout);

  const TerminalSides sides = measure_terminal();
  const bool want_screen = !history_bytes;
  Established established =
      TRY(establish(record, history_bytes.value_or(kFirstHistoryBytes), want_screen, sides.content));
  AttachSession session(paths, record, calling, sides, std::move(established));
  Status ran = session.run(SwitchReplay{history_bytes.value_or(kSwitchHistoryBytes), want_screen});
  const int sig = session.end();
  if (!ran) return ran;
  // Only now, with the terminal as it was, does a caught signal act.
  if (sig != 0) ::raise(sig);
  return ok();
}

}  // namespace vorsa
