#include "agent_events/transcript_locator.hpp"

#include <algorithm>
#include <atomic>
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
#include "lib/sys/thread.hpp"

namespace vorsa {

namespace {

constexpr size_t kMaxIdScanLines = 64;
// Workers asked for their records at once: a place with more sessions
// asks them in turn on as many threads.
constexpr size_t kMaxAskedAtOnce = 16;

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

std::string message_head(const SessionRecord& session, std::string_view what) {
  return cat("no ", session.engine, " transcript ", what, " for session ", session.id.to_string(), " (cwd ",
             lossy_utf8(session.cwd), ")");
}

Error no_log_found(const SessionRecord& session) {
  return Error(cat(message_head(session, "found"), "; the agent may not have written anything yet"),
               ErrorKind::not_found);
}

// Why the logs at the place are not the session's, by how many of them.
struct NotOwn {
  size_t entered_elsewhere = 0;  // their prompts are another session's
  size_t entered_nowhere = 0;    // their prompts were entered into no session known here
  size_t before_it = 0;          // no prompt yet, and born outside its lifetime

  size_t total() const { return entered_elsewhere + entered_nowhere + before_it; }
};

Error none_of_its_own(const SessionRecord& session, const NotOwn& why) {
  std::string parts;
  auto part = [&](size_t count, std::string_view one, std::string_view many) {
    if (count == 0) return;
    parts += cat(parts.empty() ? "" : "; ", count, " ", count == 1 ? one : many);
  };
  part(why.entered_elsewhere, "holds prompts entered into another session", "hold prompts entered into other sessions");
  part(why.entered_nowhere, "holds prompts entered into no session here", "hold prompts entered into no session here");
  part(why.before_it, "holds no prompt and began outside its lifetime",
       "hold no prompt and began outside its lifetime");
  const size_t n = why.total();
  return Error(cat(message_head(session, "found"), ": none of the ", n, n == 1 ? " log" : " logs",
                   " where its agent writes ", n == 1 ? "is" : "are", " its own (", parts, ")"),
               ErrorKind::not_found);
}

// Said instead of a transcript that may be another session's: nobody
// reading it, a script least of all, could tell.
Error no_log_settled(const SessionRecord& session, const std::vector<const LogWriter*>& sharing, bool dropped) {
  const std::string head = cat(message_head(session, "shown"), ": ");
  const std::string settles = "; it settles once a prompt entered into this session alone reaches its log";
  if (sharing.empty() && dropped) {
    return Error(cat(head, "the records of sessions removed from where its agent writes were dropped, ",
                     "so its log cannot be told from one of theirs", settles));
  }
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

// A session's record as asked, and whether its worker answered.
struct Asked {
  std::optional<EnteredLines> lines;
  bool live = false;
};

// The records of the sessions, asked at most kMaxAskedAtOnce at once: a
// worker that does not answer costs one time-out for each round. A record
// that cannot be read is none. Where no thread can be started, the
// calling thread asks them all.
std::vector<Asked> entered_of(const Paths& paths, const std::vector<const SessionRecord*>& of) {
  std::vector<Asked> out(of.size());
  std::atomic<size_t> next{0};
  auto ask = [&] {
    for (size_t i = next++; i < of.size(); i = next++) {
      bool live = false;
      auto lines = read_entered_lines(paths, *of[i], kEnteredLinesTimeout, &live);
      out[i].live = live;
      if (lines) out[i].lines = std::move(*lines);
    }
  };
  std::vector<std::thread> askers;
  const size_t threads = std::min(kMaxAskedAtOnce, of.size());
  for (size_t k = 1; k < threads; ++k) {
    auto started = start_thread("transcript", ask);
    if (!started) break;  // those started, and this one, ask the rest
    askers.push_back(std::move(*started));
  }
  ask();
  for (std::thread& t : askers) t.join();
  return out;
}

// What the live sessions' outputs show, each asked at most once.
class Outputs {
 public:
  explicit Outputs(std::vector<const SessionRecord*> sessions) : sessions_(std::move(sessions)) {}
  const std::string* operator()(const LogWriter& w) {
    auto [it, fresh] = shown_.try_emplace(w.id);
    if (fresh) {
      for (const SessionRecord* s : sessions_) {
        if (s->id != w.id) continue;
        if (auto live = capture_live_history(*s)) it->second = shown_text(*live);
      }
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::vector<const SessionRecord*> sessions_;
  std::map<Uuid, std::optional<std::string>> shown_;
};

// The writers at the session's place: the session itself, the other
// sessions of the registry (alive or ended) and the removed ones, by their
// traces; each with the log its binding names, when it names one.
struct Neighbours {
  std::vector<SessionRecord> sessions;
  std::vector<LogWriter> writers;
  std::vector<std::optional<FileIdentity>> bound;  // one for each writer
  LogWriter self;
  std::optional<DroppedTraces> dropped;  // when removed sessions' traces were dropped

  std::vector<const LogWriter*> rivals() const {
    std::vector<const LogWriter*> out;
    for (const LogWriter& w : writers) out.push_back(&w);
    return out;
  }
  std::vector<const LogWriter*> everyone() const {
    std::vector<const LogWriter*> out = rivals();
    out.push_back(&self);
    return out;
  }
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
  std::vector<Asked> entered = entered_of(paths, asked);
  n.self = log_writer(session, std::move(entered[0].lines), entered[0].live);
  for (size_t i = 0; i < n.sessions.size(); ++i) {
    n.writers.push_back(log_writer(n.sessions[i], std::move(entered[i + 1].lines), entered[i + 1].live));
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
  n.dropped = dropped_traces(paths, place);
  return n;
}

// Whether the log may be one of the sessions whose traces were dropped:
// written while they lived, begun before the last of them ended, and no
// prompt logged since (nothing was entered into them after their end).
bool of_dropped_window(const Neighbours& n, const JudgedLog& log) {
  if (!n.dropped) return false;
  const uint64_t begun = log.birth_ms.value_or(log.mtime_ms);
  return log.mtime_ms >= n.dropped->from_ms && begun <= n.dropped->to_ms &&
         log.last_prompt_ms() <= n.dropped->to_ms + kEntrySlackMs;
}

// Whether another writer's binding names the log and holds: its evidence
// for the log is not no.
bool bound_elsewhere(const Neighbours& n, const FileIdentity& file, const JudgedLog& log, PlaceLog& place) {
  for (size_t i = 0; i < n.writers.size(); ++i) {
    if (n.bound[i] == file && evidence(n.writers[i], log, place) != Evidence::no) return true;
  }
  return false;
}

// Whether some other writer has positive evidence for the log.
bool entered_elsewhere(const Neighbours& n, const JudgedLog& log, PlaceLog& place) {
  return std::any_of(n.writers.begin(), n.writers.end(),
                     [&](const LogWriter& w) { return evidence(w, log, place) == Evidence::yes; });
}

struct Located {
  TranscriptBind bind;
  uint64_t mtime = 0;
};

// What the logs at the place came to, newest first: the first one that is
// the session's own on evidence ends the search.
struct Verdicts {
  std::optional<size_t> by_time;  // the newest log that is its own by time alone
  bool unsettled = false;
  bool dropped = false;  // unsettled for the dropped traces
  std::vector<const LogWriter*> sharing;
  NotOwn not_own;

  void shared_with(const std::vector<const LogWriter*>& others) {
    unsettled = true;
    for (const LogWriter* other : others) {
      if (std::find(sharing.begin(), sharing.end(), other) == sharing.end()) sharing.push_back(other);
    }
  }
};

Result<Located> locate(const Neighbours& n, const SessionRecord& session, const LogPlace& place) {
  const std::vector<const LogWriter*> rivals = n.rivals();
  PlaceLog at_place(n.everyone());
  std::vector<const SessionRecord*> records{&session};
  for (const SessionRecord& r : n.sessions) records.push_back(&r);
  Outputs outputs(std::move(records));

  // Every log at the place is read first: which prompt an entry accounts
  // for depends on all the prompts logged there.
  std::vector<LogCandidate> candidates = logs_at(place, session.created_at_ms);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LogCandidate& a, const LogCandidate& b) { return a.mtime > b.mtime; });
  std::vector<JudgedLog> logs;
  logs.reserve(candidates.size());
  for (const LogCandidate& c : candidates) at_place.add(logs.emplace_back(judged_log(c.path, c.mtime, session.engine)));

  Verdicts v;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const JudgedLog& log = logs[i];
    if (bound_elsewhere(n, candidates[i].file, log, at_place)) {
      ++v.not_own.entered_elsewhere;
      continue;
    }
    Evidence own = evidence(n.self, log, at_place);
    if (own == Evidence::unknown && n.self.entered && n.self.live) {
      if (const std::string* shown = outputs(n.self)) own = evidence(n.self, log, at_place, shown);
    }
    const Ownership owner = judge(n.self, own, log, rivals, at_place, outputs);
    if (owner.claim == Claim::own && own == Evidence::yes && of_dropped_window(n, log)) {
      // What the dropped traces held might claim it: undecided, not guessed.
      v.unsettled = v.dropped = true;
    } else if (owner.claim == Claim::own && own == Evidence::yes) {
      const LogCandidate& c = candidates[i];
      return Located{{c.path, scan_engine_session_id(c.path, session), false}, c.mtime};
    } else if (owner.claim == Claim::own) {
      if (!v.by_time) v.by_time = i;
    } else if (owner.claim == Claim::shared) {
      v.shared_with(owner.others);
    } else if (log.prompts.empty()) {
      ++v.not_own.before_it;
    } else {
      ++(entered_elsewhere(n, log, at_place) ? v.not_own.entered_elsewhere : v.not_own.entered_nowhere);
    }
  }
  if (v.unsettled) return no_log_settled(session, v.sharing, v.dropped);
  if (v.by_time) {
    const LogCandidate& c = candidates[*v.by_time];
    return Located{{c.path, scan_engine_session_id(c.path, session), true}, c.mtime};
  }
  if (v.not_own.total() == 0) return no_log_found(session);
  return none_of_its_own(session, v.not_own);
}

TranscriptBind bind(const std::string& binding_path, TranscriptBind found) {
  (void)write_transcript_binding(binding_path, found);  // unwritten, it is located again next time
  return found;
}

// Whether the session may have begun a newer conversation since the bound
// log's last prompt (claude's /clear starts one in a new log): a line was
// entered after it, and a log at the place was written after it.
bool may_have_moved_on(const LogWriter& self, const JudgedLog& log, const LogPlace& place, uint64_t created_at_ms) {
  if (!self.entered || self.entered->last_entry_ms() <= log.last_prompt_ms()) return false;
  const std::vector<LogCandidate> candidates = logs_at(place, created_at_ms);
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const LogCandidate& c) { return c.path != log.path && c.mtime > log.last_prompt_ms(); });
}

// Whether the session's own record proves that the log is not its own.
bool provably_not_its_own(const LogWriter& self, const JudgedLog& log) {
  PlaceLog alone({&self});
  alone.add(log);
  return evidence(self, log, alone) == Evidence::no;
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
  if (!bound || bound->bind.time_only) {
    // A binding on time alone gives way to a log that is the session's own
    // on evidence, and to nothing else.
    const Neighbours n = neighbours_at(paths, session, *place);
    auto found = locate(n, session, *place);
    if (found && (!bound || !found->bind.time_only)) return bind(binding_path, std::move(found->bind));
    if (bound) {
      // It stays while its log is not provably another's.
      if (!provably_not_its_own(n.self, judged_log(bound->bind.path, bound->mtime, session.engine))) {
        return bound->bind;
      }
      (void)remove_if_present(binding_path);
      if (found) return bind(binding_path, std::move(found->bind));
    }
    return std::move(found).error();
  }
  // A binding on evidence stays until another session provably owns its
  // log; only its own record is asked first, the neighbours only where
  // that is not enough (and then once).
  bool live = false;
  auto entered = read_entered_lines(paths, session, kEnteredLinesTimeout, &live);
  const LogWriter self = log_writer(session, entered ? std::move(*entered) : std::nullopt, live);
  const JudgedLog log = judged_log(bound->bind.path, bound->mtime, session.engine);
  std::optional<Neighbours> n;
  if (may_have_moved_on(self, log, *place, session.created_at_ms)) {
    // A newer log of its own, of prompts entered after the bound log's
    // last, that no other session has evidence for, replaces it.
    n = neighbours_at(paths, session, *place);
    auto found = locate(*n, session, *place);
    if (found && !found->bind.time_only && found->bind.path != bound->bind.path && found->mtime > bound->mtime) {
      return bind(binding_path, std::move(found->bind));
    }
  }
  if (!provably_not_its_own(self, log)) return bound->bind;
  if (!n) n = neighbours_at(paths, session, *place);
  PlaceLog at_place(n->everyone());
  at_place.add(log);
  if (!entered_elsewhere(*n, log, at_place)) return bound->bind;
  (void)remove_if_present(binding_path);  // another session's: a log located below replaces it
  auto found = locate(*n, session, *place);
  if (!found) return std::move(found).error();
  return bind(binding_path, std::move(found->bind));
}

}  // namespace vorsa
