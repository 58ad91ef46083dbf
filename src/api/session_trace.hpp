// What is kept of a session once it is removed: who ran which engine in
// which directory, and when, for as long as a log its agent may have
// written can still be taken for another session's.
//
// The agents of one engine in one working directory all write to one
// place, so a log found there is only a session's own when no other
// session could have written it; a session pruned, forgotten or superseded
// must still count as such a writer. The removal of a session of an agent
// engine (claude, codex, grok) leaves one file:
//
//   <state>/session-traces/<id>.json     mode 0600, in a private directory
//
// holding its id, workspace, tag, engine, working directory, the engines'
// home variables of its launch, its lifetime, the log its binding named,
// and what its output showed: not the text, but a one-sided filter of it
// that can tell a text was never shown, never that it was. A trace goes
// once no session of the registry with its engine and working directory
// was created before its session ended (no log born in its lifetime
// qualifies for a later one); that is checked whenever a session is
// removed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"

namespace vorsa {

// A one-sided filter of an output, as shown_text gives it: a bit for each
// run of 8 bytes it holds. A text with a run whose bit is clear was never
// shown; one whose runs are all set may have been (certainly so only for
// an output too short to fill the bits). Its size grows with the output up
// to 64 KiB (about 87 KiB stored), past which it only tells fewer texts
// apart: a rival it cannot rule out keeps a log unsettled, never settles it.
class OutputFilter {
 public:
  static OutputFilter of(std::string_view shown);
  // Its stored form (base64); none when `text` is not one.
  static std::optional<OutputFilter> decode(std::string_view text);
  std::string encoded() const;

  // False only when the output certainly did not show `text`; a text
  // shorter than a run may always have been shown.
  bool may_have_shown(std::string_view text) const;

 private:
  std::string bits_;
};

struct SessionTrace {
  Uuid id;
  std::string workspace;
  std::string tag;
  std::string engine;
  std::string cwd;
  std::map<std::string, std::string> env;  // the engines' home variables of its launch
  uint64_t created_at_ms = 0;
  uint64_t ended_at_ms = 0;
  std::optional<std::string> bound;  // the log its binding named
  std::string output;                // OutputFilter's stored form; empty when its output could not be read

  std::string selector() const;
};

std::string session_traces_dir(const Paths& paths);

// Under registry.lock, before the state directory `state_dir` of a session
// being removed is deleted: writes its trace (an agent engine's session
// only), then drops the traces that no session of the registry can need
// any more. Best effort: a session whose record cannot be read leaves none.
void keep_session_trace(const Paths& paths, const std::string& state_dir);

// The traces kept; unreadable ones passed over.
std::vector<SessionTrace> read_session_traces(const Paths& paths);

}  // namespace vorsa
