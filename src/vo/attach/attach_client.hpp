// The interactive attach of the current terminal to one session's worker.
//
// attach opens an attach stream on the session's control socket (the
// handshake), replays the session's recent output (the rendered screen, or
// a history tail when the user asked for a number of bytes), switches the
// keyboard to raw mode, keeps a one-row status bar, forwards keystrokes,
// follows terminal resizes, lets the user switch sessions with the Ctrl-b
// keys, and restores the terminal on every way out. Its threads:
//
//   calling thread   handshake, then the frame loop: session output to the
//                    terminal, worker events, taking a switch over; clean-up
//   input            standard input -> keys to the worker, hotkeys, switches
//   resize-poll      terminal size every 200 ms (standard output a terminal)
//   status-tick      the status row's text (standard output a terminal)
//   signal watcher   SIGTERM/HUP/QUIT/INT -> the orderly end
//
// The attach ends when the user detaches (Ctrl-b d, or the end of standard
// input), when the worker ends the stream with a reason (the session
// exited, an error event), or on one of the four signals; AttachSession
// (attach_client.cpp) tears it down in one order however it ends. A stream
// that ends with neither such a reason nor a detach, a switch or a signal
// of ours is a cut-off (as is the worker's drop of a client that fell
// behind): a terminal gets the session's screen again on a fresh stream
// and the attach goes on, and ends as a failure only when that fails;
// output that is no terminal ends the attach as a failure that says so.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// Attaches to `record`'s worker and returns when the attach ends. Returns
// success after a detach, a worker event or a caught signal whose re-raise
// did not end the process; an error when setting up failed, the stream
// failed, or a cut-off was not followed by a fresh stream (see above).
// `history_bytes`: the replay the user asked for, or none for the rendered
// screen. A session check_attach_target refuses (the one this process runs
// in included) is refused before the terminal is touched.
Status attach(const Paths& paths, const SessionRecord& record, std::optional<uint64_t> history_bytes);

}  // namespace vorsa
