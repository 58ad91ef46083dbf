#include "agent_events/transcript_locator.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "agent_events/engine_readers.hpp"
#include "agent_events/log_places.hpp"
#include "agent_events/log_records.hpp"
#include "agent_events/transcript_ownership.hpp"
#include "lib/base/json.hpp"
#include "lib/base/shown_text.hpp"
#include "lib/base/utf8.hpp"
#include "lib/protocol/entered_lines_query.hpp"
#include "lib/protocol/live_capture.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/session_trace.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr size_t kMaxIdScanLines = 64;

// The agent's own conversation id, from the first records of its log.
std::optional<std::string> scan_engine_session_id(const std::string& path, const SessionRecord& session) {
  auto native = engine_reader(session.engine);
  if (!native) return std::nullopt;
  std::optional<std::string> id;
  for_each_log_record(path, kMaxIdScanLines, [&](const nlohmann::json& record) {
    id = native->session_id(record);
    return !id;
  });
  return id;
}

// The regular file a binding names; none when it is unreadable or its log
// is gone.
struct Bound {
  TranscriptBind bind;
  FileIdentity file;
  uint64_t mtime = 0;
};
std::optional<Bound> valid_binding(const std::string& path) {
  auto bound = read_transcript_binding(path);
  if (!bound) return std::nullopt;
  auto st = regular_file_stat(bound->path);
  if (!st) return std::nullopt;
  return Bound{std::move(*bound), file_identity(*st), file_time_ms(st->st_mtim).value_or(0)};
}

Error no_log_found(const SessionRecord& session) {
  return Error(cat("no ", session.engine, " transcript found for session ", session.id.to_string(), " (cwd ",
                   lossy_utf8(session.cwd), "); the agent may not have written anything yet"),
               ErrorKind::not_found);
}

// Said instead of a transcript that may be another session's: nobody
// reading it, a script least of all, could tell.
Error no_log_settled(const SessionRecord& session, const std::vector<const LogWriter*>& sharing) {
  const std::string head = cat("no ", session.engine, " transcript shown for session ", session.id.to_string(),
                               " (cwd ", lossy_utf8(session.cwd), "): ");
  const std::string settles = "; it settles once a prompt entered into this session alone reaches its log";
  if (sharing.empty()) {
    return Error(cat(head, "the lines entered into it are not all known (keys that change a line out of sight), ",
                     "so its log cannot be told from one of an agent started elsewhere", settles));
  }
  std::string names;
  for (const LogWriter* other : sharing) {
    names += cat(names.empty() ? "" : ", ", other->id.to_string(), " (", other->selector, ")");
  }
  return Error(cat(head, "its log cannot be told apart from the logs of ", session.engine,
                   sharing.size() == 1 ? " session " : " sessions ", names,
                   sharing.size() == 1 ? ", whose agent writes" : ", whose agents write", " where its agent does",
                   settles));
}

// The records of the sessions, asked all at once: a worker that does not
// answer costs one time-out in all. A record that cannot be read is none.
std::vector<std::optional<EnteredLines>> entered_of(const Paths& paths, const std::vector<const SessionRecord*>& of) {
  std::vector<std::optional<EnteredLines>> out(of.size());
  std::vector<std::thread> asks;
  for (size_t i = 0; i < of.size(); ++i) {
    asks.emplace_back([&, i] {
      auto lines = read_entered_lines(paths, *of[i]);
      if (lines) out[i] = std::move(*lines);
    });
  }
  for (std::thread& t : asks) t.join();
  return out;
}

// The session's evidence for a log, its output looked at only where its
// record does not know a turn.
class SelfEvidence {
 public:
  explicit SelfEvidence(const SessionRecord& session, const LogWriter& self) : session_(session), self_(self) {}
  Evidence operator()(const JudgedLog& log) {
    const Evidence e = evidence(self_, log);
    if (e != Evidence::unknown || !self_.entered) return e;
    if (!shown_) {
      auto live = capture_live_history(session_);
      shown_ = live ? shown_text(*live) : std::string();
    }
    return evidence(self_, log, &*shown_);
  }

 private:
  const SessionRecord& session_;
  const LogWriter& self_;
  std::optional<std::string> shown_;
};

// The other writers at the session's place: the sessions of the registry
// (alive or ended) and the removed ones, by their traces; each with the log
// its binding names, when it names one.
struct Neighbours {
  std::vector<SessionRecord> sessions;
  std::vector<LogWriter> writers;
  std::vector<std::optional<FileIdentity>> bound;  // one for each writer
  std::optional<LogWriter> self;
};

Neighbours neighbours_at(const Paths& paths, const SessionRecord& session, const LogPlace& place) {
  Neighbours n;
  // Entries that cannot be read are passed over: they name no session
  // whose agent could be writing.
  if (auto scan = scan_records(paths)) {
    for (SessionRecord& r : scan->records) {
      if (r.id != session.id && log_place(r.engine, r.cwd, r.env) == place) n.sessions.push_back(std::move(r));
    }
  }
  std::vector<const SessionRecord*> asked{&session};
  for (const SessionRecord& r : n.sessions) asked.push_back(&r);
  std::vector<std::optional<EnteredLines>> entered = entered_of(paths, asked);
  n.self = log_writer(session, std::move(entered[0]));
  for (size_t i = 0; i < n.sessions.size(); ++i) {
    n.writers.push_back(log_writer(n.sessions[i], std::move(entered[i + 1])));
    auto bound = valid_binding(transcript_binding_path(paths, n.sessions[i].id));
    n.bound.push_back(bound ? std::optional(bound->file) : std::nullopt);
  }
  for (const SessionTrace& trace : read_session_traces(paths, place)) {
    const bool listed = trace.id == session.id || std::any_of(n.sessions.begin(), n.sessions.end(),
                                                              [&](const auto& r) { return r.id == trace.id; });
    if (listed) continue;
    n.writers.push_back(log_writer(trace));
    n.bound.push_back(trace.bound ? regular_file_identity(*trace.bound) : std::nullopt);
  }
  return n;
}

// Whether another writer's binding names the log and holds: its evidence
// for the log is not no.
bool bound_elsewhere(const Neighbours& n, const LogCandidate& c, const JudgedLog& log) {
  for (size_t i = 0; i < n.writers.size(); ++i) {
    if (n.bound[i] == c.file && evidence(n.writers[i], log) != Evidence::no) return true;
  }
  return false;
}

Result<TranscriptBind> locate(const Paths& paths, const SessionRecord& session, const LogPlace& place,
                              const std::string& binding_path) {
  const Neighbours n = neighbours_at(paths, session, place);
  std::vector<const LogWriter*> rivals;
  for (const LogWriter& w : n.writers) rivals.push_back(&w);
  SelfEvidence own(session, *n.self);

  // The newest log that is the session's own (among equal times the first
  // met); whether any log could not be told apart from its own, and the
  // sessions it may be of.
  std::vector<LogCandidate> candidates = logs_at(place, session.created_at_ms);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LogCandidate& a, const LogCandidate& b) { return a.mtime > b.mtime; });
  bool unsettled = false;
  std::vector<const LogWriter*> sharing;
  for (const LogCandidate& c : candidates) {
    const JudgedLog log = judged_log(c.path, c.mtime, session.engine);
    if (bound_elsewhere(n, c, log)) continue;
    const Ownership owner = judge(*n.self, own(log), log, rivals);
    if (owner.claim == Claim::own) {
      TranscriptBind bind{c.path, scan_engine_session_id(c.path, session)};
      (void)write_transcript_binding(binding_path, bind);  // unwritten, it is located again next time
      return bind;
    }
    if (owner.claim == Claim::not_own) continue;
    unsettled = true;
    for (const LogWriter* other : owner.others) {
      if (std::find(sharing.begin(), sharing.end(), other) == sharing.end()) sharing.push_back(other);
    }
  }
  if (!unsettled) return no_log_found(session);
  return no_log_settled(session, sharing);
}

}  // namespace

Result<TranscriptBind> resolve_transcript(const Paths& paths, const SessionRecord& session,
                                          const std::string& binding_path) {
  const std::optional<LogPlace> place = log_place(session.engine, session.cwd, session.env);
  const std::optional<Bound> bound = valid_binding(binding_path);
  // Where no log is located (an engine that writes none), a binding is
  // taken as it stands.
  if (bound && !place) return bound->bind;
  if (!place) return no_log_found(session);
  if (bound) {
    // A binding stays until a turn of its log was provably never entered
    // into the session: only its own record is asked.
    auto entered = read_entered_lines(paths, session);
    const LogWriter self = log_writer(session, entered ? std::move(*entered) : std::nullopt);
    const JudgedLog log = judged_log(bound->bind.path, bound->mtime, session.engine);
    if (evidence(self, log) != Evidence::no) return bound->bind;
    (void)remove_if_present(binding_path);  // a log located below replaces it
  }
  return locate(paths, session, *place, binding_path);
}

}  // namespace vorsa
