// What the threads of one attach share.
//
// The threads of an attach (attach_client.hpp lists them) share one
// AttachShared through shared_ptr handles.
//
// Lock rule: every mutex below guards one member (`wake_mu_`: what the
// waiting threads are woken for) and is held only for that member's own
// read or write, with these exceptions, in this order: `geometry`, then
// `screen`, then `term_out`'s lock. A layout and a paint of the status row
// write to `term_out` while they hold `geometry`, so that what they assume
// about the terminal's rows and its bar is what the terminal has; the
// session's output is written, and a paint reads where it leaves the
// cursor, under `screen`, so that the screen followed there is always what
// the terminal got. `switch_mu` is held over the whole preparation of a new
// stream and taken before any other. No code holds two of the others at
// once. Every terminal write goes through `term_out` (one whole write under
// its lock, so a paint never lands inside session output), every frame to
// the worker through `socket`.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"
#include "lib/base/uuid.hpp"
#include "lib/protocol/attach_message.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "screen/screen_tracker.hpp"
#include "vo/attach/session_screen.hpp"
#include "vo/attach/terminal_guard.hpp"

namespace vorsa {

using AttachClock = std::chrono::steady_clock;

// Where an attach reads the time: the steady clock, or one a test sets.
using AttachTimeSource = std::function<AttachClock::time_point()>;

// A status message shown for 2 s instead of the normal text.
struct Transient {
  std::string text;
  AttachClock::time_point at;
};

// The status row as last painted, to skip a paint that would change nothing.
struct DrawnBar {
  std::string text;  // fitted to the width
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::optional<Margins> margins;
  bool operator==(const DrawnBar&) const = default;
};

// The terminal as last laid out and painted: full rows and columns (0 until
// the first layout), whether the last row is kept for the status bar, the
// row a bar was painted on while it is known to be there (0 for none), and
// the bar as last painted.
struct TermGeom {
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool status_enabled = false;
  uint16_t bar_row = 0;
  std::optional<DrawnBar> drawn;
};

// The normal status text last composed with the worker's and the
// registry's answers, for the session it describes: the frame loop paints it
// without asking anybody.
struct ComposedText {
  Uuid session;
  std::string text;
};

// A switch made on the input thread, waiting for the frame loop to take it
// over: the session switched to, its replay and its connection. Dropping it
// closes the connection.
struct SwitchOutcome {
  SessionRecord record;
  std::string history;
  UniqueFd stream;
};

// The writing half of the connection to the attached worker: a descriptor
// of its own on the socket the frame loop reads. A switch exchanges it;
// shutting it down ends the frame loop's read.
class AttachSocket {
 public:
  AttachSocket() = default;
  AttachSocket(const AttachSocket&) = delete;
  AttachSocket& operator=(const AttachSocket&) = delete;

  // One whole frame under the lock.
  Status send_frame(uint8_t frame_type, std::string_view payload);
  Status send_control(const AttachControl& control) { return send_frame(kJsonFrame, control.encode()); }
  // Both directions; an error is ignored.
  void shutdown();
  // Puts `fd` in and hands back the descriptor it replaces.
  UniqueFd exchange(UniqueFd fd);

 private:
  Mutex mu_;
  UniqueFd fd_ VORSA_GUARDED_BY(mu_);
};

// The shared state of one attach.
struct AttachShared {
  AttachShared(
      int term_fd, Paths paths_in, SessionRecord record_in, std::optional<Uuid> calling = std::nullopt,
      AttachTimeSource time_source_in = [] { return AttachClock::now(); })
      : term_out(term_fd),
        paths(std::move(paths_in)),
        calling_session(calling),
        time_source(std::move(time_source_in)),
        record(record_in),
        last_output(time_source()),
        streamed(std::move(record_in)) {}
  AttachShared(const AttachShared&) = delete;
  AttachShared& operator=(const AttachShared&) = delete;

  SharedOutput term_out;
  // Whether standard output is a terminal (set before the threads start):
  // only then does a new screen begin with the terminal reset.
  bool terminal_output = true;
  const Paths paths;
  const std::optional<Uuid> calling_session;  // the session this process runs in: never attached
  // Every time the attach compares (the age of a transient message, the
  // quiet before a paint, the periodic paint) is read here.
  const AttachTimeSource time_source;
  Guarded<TermGeom> geometry;
  Guarded<SessionRecord> record;  // the session attached now
  Guarded<std::optional<Transient>> transient;
  Guarded<std::optional<ComposedText>> composed;
  Guarded<SessionScreen> screen;  // every byte of session output goes through it
  AttachSocket socket;
  Guarded<AttachClock::time_point> last_output;
  Guarded<std::optional<Uuid>> previous_session;
  // One new stream is prepared at a time (a switch, or the screen fetched
  // again after a size change), from picking the session to publishing its
  // stream; it is held over the handshake. Taken before any other lock.
  Mutex switch_mu;
  // The session whose stream the socket writes to: the one attached, or
  // the one the last published switch goes to.
  SessionRecord streamed VORSA_GUARDED_BY(switch_mu);

  AttachClock::time_point now() const { return time_source(); }
  bool running() const { return running_.load(); }
  // Ends the attach for every thread: the periodic threads wake at once.
  void stop() {
    {
      MutexLock lock(wake_mu_);
      running_.store(false);
    }
    wake_cv_.notify_all();
  }
  // Ends the attach from any thread: every thread told to stop and the
  // connection shut down, so that the worker sees the client leave and the
  // frame loop's read returns; the calling thread's teardown follows.
  void close_attach() {
    stop();
    socket.shutdown();
  }
  // Asks the status-tick thread for a fresh status text now.
  void request_status_refresh() {
    {
      MutexLock lock(wake_mu_);
      refresh_requested_ = true;
    }
    wake_cv_.notify_all();
  }
  // Sleeps up to `period`, less when the attach ends or (with
  // `take_refresh`) when a refresh is asked for; true when one was asked
  // for (and takes the request).
  bool wait(std::chrono::milliseconds period, bool take_refresh) {
    MutexLock lock(wake_mu_);
    lock.wait_for(wake_cv_, period,
                  [&]() VORSA_REQUIRES(wake_mu_) { return !running_.load() || (take_refresh && refresh_requested_); });
    if (!take_refresh) return false;
    return std::exchange(refresh_requested_, false);
  }

  // A switch, from the input thread that prepares it to the frame loop that
  // takes it over. From begin_switch() on, a frame loop whose stream ends
  // waits for it; end_switch() says it is no longer being prepared,
  // published or not.
  void begin_switch() {
    MutexLock lock(wake_mu_);
    switching_ = true;
  }
  void publish_switch(SwitchOutcome outcome) {
    {
      MutexLock lock(wake_mu_);
      pending_switch_ = std::move(outcome);
    }
    wake_cv_.notify_all();
  }
  void end_switch() {
    {
      MutexLock lock(wake_mu_);
      switching_ = false;
    }
    wake_cv_.notify_all();
  }
  // The published switch, taken out; while none is published and one is
  // being prepared, waits for it up to `period`, or until the attach ends
  // (stop() wakes it). None when none came.
  std::optional<SwitchOutcome> wait_for_switch(std::chrono::milliseconds period) {
    MutexLock lock(wake_mu_);
    lock.wait_for(wake_cv_, period, [&]() VORSA_REQUIRES(wake_mu_) {
      return pending_switch_.has_value() || !switching_ || !running_.load();
    });
    return std::exchange(pending_switch_, std::nullopt);
  }
  // Drops a published switch that nobody will take over, closing its
  // connection.
  void drop_pending_switch() {
    std::optional<SwitchOutcome> dropped;  // closed once the lock is let go
    MutexLock lock(wake_mu_);
    dropped.swap(pending_switch_);
  }

 private:
  std::atomic<bool> running_{true};
  // Guards the wake-ups of the threads that wait: the end of the attach, a
  // refresh asked for, a switch published or no longer being prepared.
  Mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool refresh_requested_ VORSA_GUARDED_BY(wake_mu_) = false;
  bool switching_ VORSA_GUARDED_BY(wake_mu_) = false;  // a switch is being prepared
  std::optional<SwitchOutcome> pending_switch_ VORSA_GUARDED_BY(wake_mu_);
};

}  // namespace vorsa
