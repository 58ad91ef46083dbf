// What is kept of a session once it is removed: who ran which engine where,
// and when, and the lines entered into it, for as long as a log its agent
// may have written can still be taken for another session's.
//
// The agents of one engine write the logs of a working directory to one
// place (log_engines.hpp), and several working directories may share it,
// so a log found there is only a session's own when no other session could
// have written it; a session pruned, forgotten or superseded must still
// count as such a writer. The removal of a session of a log engine leaves
// one file:
//
//   <state>/session-traces/<place>/<id>.json   mode 0600, in private directories
//
// <place> is 16 lower-case hexadecimal digits naming the log place (a hash
// of the engine, the directory and, for codex, the working directory; the
// trace itself names its place, so a clash only costs a read). It holds the
// session's id, workspace, tag, engine, working directory, the engine's
// home variable of its launch, its lifetime, the log its binding named and,
// under "entered", the record of the lines entered into it (entered_lines.hpp,
// the lines of its command line added) -- nothing of its output. A trace
// goes once no session of the registry at its place was created before its
// session ended (no log born in its lifetime qualifies for a later one);
// that is checked whenever a session is removed. Beyond that a place keeps
// kMaxPlaceTraces (those that ended last) and every trace a live session of
// the place overlapped: a live session could be taken for the writer of a
// log of the trace's, so its evidence is never dropped. A trace dropped at
// the bound widens the place's window of dropped traces first:
//
//   <state>/session-traces/<place>/dropped   {"from_ms": u64, "to_ms": u64}, mode 0600
//
// (the earliest creation and the latest end of the sessions dropped), gone
// with the last session of the registry that overlapped it; a log of that
// window is nobody's on evidence (dropped_traces). Each trace is at most
// kMaxTraceBytes. Temporaries of a writer killed mid-write
// (`.<id>.json.<pid>.<n>.tmp`) are never read as traces and go with
// `vo prune`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/uuid.hpp"
#include "lib/session/entered_lines.hpp"
#include "lib/session/log_engines.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

inline constexpr size_t kMaxPlaceTraces = 64;
inline constexpr size_t kMaxTraceBytes = size_t{2} << 20;

struct SessionTrace {
  Uuid id;
  std::string workspace;
  std::string tag;
  std::string engine;
  std::string cwd;
  std::map<std::string, std::string> env;  // the engine's home variable of its launch
  uint64_t created_at_ms = 0;
  uint64_t ended_at_ms = 0;
  std::optional<std::string> bound;  // the log its binding named
  // The lines entered into it (its command line's included), as its
  // worker left them; none when it kept no record.
  std::optional<EnteredLines> entered;

  std::string selector() const;
};

std::string session_traces_dir(const Paths& paths);

// The directory of the traces of one log place.
std::string place_traces_dir(const Paths& paths, const LogPlace& place);

// Under registry.lock, before the state directory `state_dir` of a session
// being removed is deleted: writes its trace (a log engine's session only),
// then drops the traces that no session of the registry can need any more.
// Best effort: a session whose record cannot be read leaves none.
void keep_session_trace(const Paths& paths, const std::string& state_dir);

// The traces kept for `place` (those of another place that share its
// directory passed over); unreadable ones and temporaries passed over.
std::vector<SessionTrace> read_session_traces(const Paths& paths, const LogPlace& place);

// When the sessions whose traces were dropped at `place` lived.
struct DroppedTraces {
  uint64_t from_ms = 0;
  uint64_t to_ms = 0;
};
std::optional<DroppedTraces> dropped_traces(const Paths& paths, const LogPlace& place);

// Removes the temporaries that trace writers killed mid-write left, as
// remove_stale_temporaries does; how many.
size_t collect_trace_temporaries(const Paths& paths);

}  // namespace vorsa
