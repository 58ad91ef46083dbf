#include "agent_events/transcript_locator.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "agent_events/log_places.hpp"
#include "agent_events/log_records.hpp"
#include "agent_events/transcript_ownership.hpp"
#include "agent_events/translate.hpp"
#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr size_t kMaxIdScanLines = 64;

// The agent's own conversation id, from the first records of its log.
std::optional<std::string> scan_engine_session_id(const std::string& path, const SessionRecord& session) {
  auto native = native_engine(session.engine);
  if (!native) return std::nullopt;
  std::optional<std::string> id;
  for_each_log_record(path, kMaxIdScanLines, [&](const nlohmann::json& record) {
    id = translate(*native, session.engine, record).engine_session_id;
    return !id;
  });
  return id;
}

// The regular file a binding names; none when it is unreadable or its log
// is gone.
struct Bound {
  TranscriptBind bind;
  FileIdentity file;
};
std::optional<Bound> valid_binding(const std::string& path) {
  auto bound = read_transcript_binding(path);
  if (!bound) return std::nullopt;
  auto file = regular_file_identity(bound->path);
  if (!file) return std::nullopt;
  return Bound{std::move(*bound), *file};
}

std::optional<uint64_t> modified_ms(const std::string& path) {
  auto st = stat_path(path);
  if (!st) return std::nullopt;
  return file_time_ms(st->st_mtim);
}

Error no_log_found(const SessionRecord& session) {
  return Error(cat("no ", session.engine, " transcript found for session ", session.id.to_string(), " (cwd ",
                   lossy_utf8(session.cwd), "); the agent may not have written anything yet"),
               ErrorKind::not_found);
}

// Said instead of a transcript that may be another session's: nobody
// reading it, a script least of all, could tell.
Error no_log_settled(const SessionRecord& session, const std::vector<const LogWriter*>& sharing) {
  std::string names;
  for (const LogWriter* other : sharing) {
    names += cat(names.empty() ? "" : ", ", other->id.to_string(), " (", other->selector, ")");
  }
  return Error(cat(
      "no ", session.engine, " transcript shown for session ", session.id.to_string(), " (cwd ",
      lossy_utf8(session.cwd), "): its log cannot be told apart from the logs of ", session.engine,
      sharing.size() == 1 ? " session " : " sessions ", names, sharing.size() == 1 ? ", which shares" : ", which share",
      " its working directory; it settles once the session's output shows a prompt of its own with a line of 8 or "
      "more visible characters"));
}

}  // namespace

Result<TranscriptBind> resolve_transcript(const SessionRecord& session, const std::string& binding_path,
                                          const std::vector<TranscriptPeer>& peers,
                                          const std::vector<SessionTrace>& gone) {
  // The other sessions whose agents write where this one's does, alive,
  // ended or removed, are its neighbours; only their bindings can name a
  // log found there. A log named by two bindings proves nothing for either
  // of them: both count as unbound, and the log as nobody's yet.
  const std::optional<LogPlace> place = log_place(session.engine, session.cwd, session.env);
  const std::optional<Bound> own_binding = valid_binding(binding_path);
  struct Neighbour {
    LogWriter writer;
    std::optional<FileIdentity> bound;
  };
  std::vector<Neighbour> neighbours;
  std::map<FileIdentity, int> times_named;
  if (own_binding) ++times_named[own_binding->file];
  auto add = [&](LogWriter writer, std::optional<FileIdentity> bound) {
    if (bound) ++times_named[*bound];
    neighbours.push_back({std::move(writer), bound});
  };
  for (const TranscriptPeer& peer : peers) {
    if (!place || peer.session.id == session.id) continue;
    if (log_place(peer.session.engine, peer.session.cwd, peer.session.env) != place) continue;
    auto bound = valid_binding(peer.binding_path);
    add(LogWriter::of(peer.session), bound ? std::optional(bound->file) : std::nullopt);
  }
  for (const SessionTrace& trace : gone) {
    const bool listed = trace.id == session.id || std::any_of(peers.begin(), peers.end(), [&](const TranscriptPeer& p) {
                          return p.session.id == trace.id;
                        });
    if (!place || listed || log_place(trace.engine, trace.cwd, trace.env) != place) continue;
    add(LogWriter::of(trace), trace.bound ? regular_file_identity(*trace.bound) : std::nullopt);
  }

  OwnershipJudge judge(session);
  // The neighbours for which a log qualifies too.
  auto rivals_for = [&](uint64_t mtime) {
    std::vector<const LogWriter*> rivals;
    for (const Neighbour& n : neighbours) {
      if (mtime >= transcript_time_threshold(n.writer.created_at_ms)) rivals.push_back(&n.writer);
    }
    return rivals;
  };

  // The bound log stays the session's for as long as the evidence holds;
  // a binding that later evidence contradicts (a rival's output shows its
  // turns after all, a log born before the session turns out to be a
  // predecessor's) is dropped, and the log located anew.
  // Where no log is located (an engine that writes none), a binding is
  // taken as it stands.
  if (own_binding && !place) return own_binding->bind;
  if (own_binding && times_named[own_binding->file] == 1) {
    const std::optional<uint64_t> mtime = modified_ms(own_binding->bind.path);
    if (mtime && judge.judge(own_binding->bind.path, *mtime, rivals_for(*mtime)).claim == Claim::own) {
      return own_binding->bind;
    }
    // A binding that stays is judged again, and dropped again, by the next
    // call; a log located below replaces it.
    (void)remove_if_present(binding_path);
  }

  // Another session's log is no candidate.
  std::vector<LogCandidate> candidates = place ? logs_at(*place, session.created_at_ms) : std::vector<LogCandidate>{};
  for (const Neighbour& n : neighbours) {
    if (n.bound && times_named[*n.bound] == 1) {
      std::erase_if(candidates, [&](const LogCandidate& c) { return c.file == *n.bound; });
    }
  }

  // The newest log that is the session's own (among equal times the first
  // met); the sessions whose logs could not be told apart from its own.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LogCandidate& a, const LogCandidate& b) { return a.mtime > b.mtime; });
  std::vector<const LogWriter*> sharing;
  for (const LogCandidate& c : candidates) {
    const Ownership owner = judge.judge(c.path, c.mtime, rivals_for(c.mtime));
    if (owner.claim == Claim::own) {
      TranscriptBind bind{c.path, scan_engine_session_id(c.path, session)};
      (void)write_transcript_binding(binding_path, bind);  // unwritten, it is located again next time
      return bind;
    }
    for (const LogWriter* other : owner.others) {
      if (std::find(sharing.begin(), sharing.end(), other) == sharing.end()) sharing.push_back(other);
    }
  }
  return sharing.empty() ? no_log_found(session) : no_log_settled(session, sharing);
}

Result<std::vector<TranscriptPeer>> transcript_peers(const Paths& paths, const Uuid& self) {
  // Entries that cannot be read are passed over: they name no session
  // whose agent could be writing.
  RegistryScan scan = TRY(scan_records(paths));
  std::vector<TranscriptPeer> peers;
  for (SessionRecord& record : scan.records) {
    if (record.id == self) continue;
    std::string binding = transcript_binding_path(paths, record.id);
    peers.push_back({std::move(record), std::move(binding)});
  }
  return peers;
}

}  // namespace vorsa
