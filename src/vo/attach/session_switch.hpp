// Moving an attach to another session without leaving the terminal.
//
// perform_switch runs on the input thread: it picks the target from the
// registry, opens a complete attach stream to it (the same handshake as the
// first attach), points the attach's writing side at the new connection,
// publishes the new stream and its replay for the frame loop, and detaches
// from the old session, whose shutdown ends the frame loop's read so that it
// takes the new stream over. A switch that cannot be made changes nothing.
//
// Numbering: the registry's listing (newest first) grouped by workspace,
// as `vo list` shows it: Ctrl-b 3 is the third session listed for this
// workspace.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/session_record.hpp"
#include "vo/attach/attach_state.hpp"
#include "vo/attach/input_scanner.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

// What a switch asks of the new worker: the history size and whether it
// sends the rendered screen (both as the first attach was asked).
struct SwitchReplay {
  std::optional<uint64_t> history_bytes;
  bool want_screen = true;
};

// Success when a switch was published, or when the target is the session
// already attached (then nothing happens). Errors: those of the target
// choice, of check_attach_target for the target (the session this process
// runs in is refused there), and of the handshake.
Status perform_switch(AttachShared& s, SwitchKind kind, uint64_t number, const SwitchReplay& replay);

// The screen of the session attached as a fresh attach at the terminal's
// size shows it, on a stream that replaces the current one (through the
// frame loop's takeover, as a switch's does): what the terminal shows once
// it changed size, when it may have rewrapped or moved anything on it, and
// once the worker dropped the client for falling behind the output.
// Nothing happens once the attach has ended. Errors: those of the
// handshake; the attach goes on as it was.
Status fetch_screen_again(AttachShared& s);

// The first attachable record after (or, `backward`, before) the current
// session, wrapping around and never the current one; none when no other
// passes check_attach_target. Stepping passes over the calling session as
// over a finished one, so that n and p still reach every other session.
std::optional<SessionRecord> walk_group(const std::vector<SessionRecord>& records, const Uuid& current, bool backward,
                                        const std::optional<Uuid>& calling);

// The session a switch of `kind` goes to. A number or the last session
// names it whatever it is; check_attach_target then says why it is refused.
Result<SessionRecord> pick_switch_target(const std::vector<WorkspaceGroup>& groups, const SessionRecord& current,
                                         const std::optional<Uuid>& previous, SwitchKind kind, uint64_t number,
                                         const std::optional<Uuid>& calling);

}  // namespace vorsa
