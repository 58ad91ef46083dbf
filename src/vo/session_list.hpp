// How people see and name sessions: the human list of `vo list` (sessions
// grouped by workspace, workspaces and sessions numbered from 1), the
// selectors built on that numbering (`vo <workspace#> [session#|tag]`, and
// a short all-digit SESSION of any targeted command), the full selectors of
// the registry, and whether an attach may go to a session.
//
// Numbers are positions in the current listing and are never stored: the
// newest session of a workspace is always number 1, and workspace numbers
// shift when a workspace gains its first session or loses its last.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "vo/args/cli_args.hpp"

namespace vorsa {

// The phase a session is listed in: none ("broken") for a live phase whose
// worker is gone, except while the start of a record in phase `starting` is
// under way (start_lock.hpp); else the record's phase (the phase it has
// now, when its start ended since it was read).
std::optional<Phase> listed_phase(const SessionRecord& record);
// The same for a caller that has just asked whether the record's worker is
// alive (SessionRecord::worker_alive).
std::optional<Phase> listed_phase_given(const SessionRecord& record, bool worker_alive);
// A listed phase's name, or "broken".
std::string_view listed_state_name(std::optional<Phase> listed);

// Keeps, in order, the records of a live phase whose worker is alive (the
// worker is asked only for records of a live phase).
void keep_running(std::vector<SessionRecord>& records);

struct WorkspaceGroup {
  std::string workspace;
  std::vector<SessionRecord> records;  // listing order (newest first)
};

// One group per distinct workspace (paths compared by component), groups
// sorted by path in component order, stably.
std::vector<WorkspaceGroup> group_by_workspace(const std::vector<SessionRecord>& records);

// "~" for the home directory itself, "~/rest" below it, else the path (bytes
// that are not UTF-8 shown as U+FFFD).
std::string display_workspace(std::string_view path, const std::optional<std::string>& home);

// Where a listing takes each session's listed phase from: listed_phase, or
// one that uses what the caller already found out.
using ListedPhaseOf = std::function<std::optional<Phase>(const SessionRecord&)>;

// The human list's text for these groups; empty when there are none. The
// listed phase of each session is asked of `listed_of` once.
std::string render_session_list(const std::vector<WorkspaceGroup>& groups, const std::optional<std::string>& home,
                                bool color, const ListedPhaseOf& listed_of = listed_phase);

// Prints the human list of `vo list` (`running`: live sessions only, numbered
// among themselves). Every readable record is listed even when some
// registry entries cannot be read; those entries are then reported as the
// command's failure, after the list.
Status print_session_list(const Paths& paths, bool running);

// The session a targeted command names: 1 to 7 ASCII digits without
// --workspace or --tag mean a workspace number (its newest session);
// anything else goes to the registry's selection unchanged.
Result<SessionRecord> resolve(const Paths& paths, const TargetArgs& target);

// The session `vo <workspace#> [session#|tag]` names, numbered as the full
// `vo list` numbers them.
Result<SessionRecord> resolve_quick_index(const Paths& paths, std::uint64_t workspace_index,
                                          const std::optional<std::string>& session);

// Whether an attach (the command, the shorthands, a switch) may go to
// `record`: never to `calling`, the session this process runs in (as
// discover_session_id finds it), whose output would come back to it as
// input in a loop; then check_worker_reachable (lib/protocol/worker_reach.hpp).
Status check_attach_target(const SessionRecord& record, const std::optional<Uuid>& calling);

}  // namespace vorsa
