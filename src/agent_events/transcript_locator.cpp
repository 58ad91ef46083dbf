#include "agent_events/transcript_locator.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "agent_events/log_records.hpp"
#include "agent_events/transcript_ownership.hpp"
#include "agent_events/translate.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr uint64_t kThresholdSlackMs = 5000;
constexpr size_t kMaxIdScanLines = 64;
constexpr size_t kMaxBindingBytes = 1 << 20;

// The extension is what follows the last "." of a name that does not start
// with it ("a.jsonl" has one, ".jsonl" has none).
bool has_jsonl_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

std::optional<std::string> own_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> session_env(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// A log that qualifies for a session.
struct Candidate {
  std::string path;
  uint64_t mtime = 0;
  FileIdentity file;  // links followed: two paths of one log have one
};

// The most recently modified; among equal times the first met.
std::optional<std::string> newest(const std::vector<Candidate>& found) {
  const Candidate* best = nullptr;
  for (const Candidate& c : found) {
    if (!best || c.mtime > best->mtime) best = &c;
  }
  return best ? std::optional<std::string>(best->path) : std::nullopt;
}

// A regular file (links followed) of the session's time.
std::optional<Candidate> qualifying_file(const std::string& path, uint64_t threshold) {
  auto st = stat_path(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto t = file_time_ms(st->st_mtim);
  if (!t || *t < threshold) return std::nullopt;
  return Candidate{path, *t, file_identity(*st)};
}

// Whether a codex log may belong to the working directory `cwd`: its first
// record names the directory. A file whose first line cannot be read, or is
// not JSON yet (still being written), is given the benefit of the doubt.
bool codex_first_line_matches(const std::string& path, const std::string& cwd) {
  auto fd = open_without_blocking(path);
  if (!fd) return true;
  LineReader reader(std::move(*fd));
  auto line = reader.next();
  if (!line || !*line) return true;
  if (!is_valid_utf8((*line)->bytes)) return true;
  auto first = json::parse_generic(trim_unicode_space((*line)->bytes));
  if (!first) return true;
  const nlohmann::json& j = *first;
  if (!j.is_object()) return false;
  auto type = j.find("type");
  auto payload = j.find("payload");
  if (type == j.end() || *type != "session_meta" || payload == j.end() || !payload->is_object()) return false;
  auto dir = payload->find("cwd");
  return dir != payload->end() && dir->is_string() && dir->get_ref<const std::string&>() == cwd;
}

// Depth first over a codex sessions tree. Only real directories are
// entered: a link to a directory could lead back up the tree and recurse
// without end. Only regular files are opened.
void walk_jsonl(const std::string& dir, uint64_t threshold, const std::string& cwd, std::vector<Candidate>& found) {
  // A directory that cannot be listed whole, opened or read, is passed
  // over: no half-read level stands for the whole of it.
  auto names = list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = path_join(dir, name);
    auto st = lstat_path(path);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      walk_jsonl(path, threshold, cwd, found);
      continue;
    }
    if (!has_jsonl_extension(name)) continue;
    auto c = qualifying_file(path, threshold);
    if (c && codex_first_line_matches(path, cwd)) found.push_back(std::move(*c));
  }
}

// The logs of the session's time among the entries of `dir`, each entry
// standing for the file that `log_of` names (none: not a log).
template <typename LogOf>
std::vector<Candidate> entry_logs(const std::string& dir, uint64_t created_at_ms, const LogOf& log_of) {
  std::vector<Candidate> found;
  auto names = list_dir(dir);  // as in walk_jsonl: all or nothing; none for a missing or other node
  if (!names) return found;
  const uint64_t threshold = transcript_time_threshold(created_at_ms);
  for (const std::string& name : *names) {
    auto path = log_of(name);
    if (!path) continue;
    if (auto c = qualifying_file(*path, threshold)) found.push_back(std::move(*c));
  }
  return found;
}

std::optional<std::string> home_dir_path(std::string_view rel) {
  auto home = own_env("HOME");
  if (!home) return std::nullopt;
  return path_join(*home, rel);
}

constexpr json::Field<TranscriptBind> kBindFields[] = {
    json::field<&TranscriptBind::path, json::PathCodec>("path"),
    json::field<&TranscriptBind::engine_session_id>("engine_session_id"),
};
constexpr json::Record kBind("struct TranscriptBind", kBindFields, json::Unknown::skip);

std::optional<TranscriptBind> read_binding(const std::string& path) {
  auto fd = open_without_blocking(path);
  if (!fd) return std::nullopt;
  auto text = read_to_end(fd->get(), kMaxBindingBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto bind = kBind.decode(*value);
  if (!bind) return std::nullopt;
  return std::move(*bind);
}

Status write_binding(const std::string& path, const TranscriptBind& bind) {
  // Only into a session directory that still exists: a session forgotten
  // meanwhile must not come back as a directory holding just this file.
  auto dir = path_parent(path);
  if (!dir || !is_dir(*dir)) return Error("session directory is gone", ErrorKind::not_found);
  TRY(kBind.check(bind));
  return atomic_write_json_value(path, kBind.write<nlohmann::json>(bind));
}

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

}  // namespace

uint64_t transcript_time_threshold(uint64_t created_at_ms) {
  return created_at_ms < kThresholdSlackMs ? 0 : created_at_ms - kThresholdSlackMs;
}

std::optional<uint64_t> file_mtime_ms(const std::string& path) {
  auto st = stat_path(path);
  if (!st) return std::nullopt;
  return file_time_ms(st->st_mtim);
}

std::string claude_project_name(const std::string& cwd) {
  const std::string shown = lossy_utf8(cwd);
  std::string name(trim_unicode_space(shown));
  if (name.empty()) return "-";
  for (char& c : name) {
    if (c == '/' || c == '.') c = '-';
  }
  return name;
}

std::string grok_cwd_name(const std::string& cwd) {
  const std::string shown = lossy_utf8(cwd);
  std::string_view trimmed = trim_unicode_space(shown);
  if (trimmed.empty()) trimmed = "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : trimmed) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(ch) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

namespace {

// Where the agent of an engine writes the logs of a working directory: a
// directory, searched whole for codex, whose logs name the working
// directory in their first record.
struct LogPlace {
  std::string engine;
  std::string dir;
  std::string codex_cwd;
  bool operator==(const LogPlace&) const = default;
};

std::optional<LogPlace> log_place(std::string_view engine, const std::string& cwd,
                                  const std::map<std::string, std::string>& env) {
  if (engine == "claude") {
    auto base = session_env(env, "CLAUDE_CONFIG_DIR");
    if (!base) base = home_dir_path(".claude");
    if (!base) return std::nullopt;
    return LogPlace{"claude", path_join(path_join(*base, "projects"), claude_project_name(cwd)), ""};
  }
  if (engine == "codex") {
    auto home = session_env(env, "CODEX_HOME");
    auto base = home ? std::optional(path_join(*home, "sessions")) : home_dir_path(".codex/sessions");
    if (!base) return std::nullopt;
    return LogPlace{"codex", *base, lossy_utf8(cwd)};
  }
  if (engine == "grok") {
    std::optional<std::string> base = session_env(env, "GROK_HOME");
    if (!base) {
      if (auto own = own_env("GROK_HOME"); own && is_valid_utf8(*own)) base = own;
    }
    auto sessions = base ? std::optional(path_join(*base, "sessions")) : home_dir_path(".grok/sessions");
    if (!sessions) return std::nullopt;
    return LogPlace{"grok", path_join(*sessions, grok_cwd_name(cwd)), ""};
  }
  return std::nullopt;
}

// Every log at `place` that qualifies for a session created at
// `created_at_ms`, in the order the search meets them.
std::vector<Candidate> logs_at(const LogPlace& place, uint64_t created_at_ms) {
  if (place.engine == "codex") {
    std::vector<Candidate> found;
    if (is_dir(place.dir)) walk_jsonl(place.dir, transcript_time_threshold(created_at_ms), place.codex_cwd, found);
    return found;
  }
  if (place.engine == "grok") {
    // One directory per conversation; only the times of their logs count.
    return entry_logs(place.dir, created_at_ms, [&](const std::string& name) -> std::optional<std::string> {
      return path_join(path_join(place.dir, name), "updates.jsonl");
    });
  }
  return entry_logs(place.dir, created_at_ms, [&](const std::string& name) -> std::optional<std::string> {
    if (!has_jsonl_extension(name)) return std::nullopt;
    return path_join(place.dir, name);
  });
}

std::vector<Candidate> candidate_logs(std::string_view engine, const std::string& cwd, uint64_t created_at_ms,
                                      const std::map<std::string, std::string>& env) {
  auto place = log_place(engine, cwd, env);
  return place ? logs_at(*place, created_at_ms) : std::vector<Candidate>{};
}

// The regular file a binding names; none when it is unreadable or its log
// is gone.
struct Bound {
  TranscriptBind bind;
  FileIdentity file;
};
std::optional<Bound> valid_binding(const std::string& path) {
  auto bound = read_binding(path);
  if (!bound) return std::nullopt;
  auto st = stat_path(bound->path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return Bound{std::move(*bound), file_identity(*st)};
}

Error no_log_found(const SessionRecord& session) {
  return Error(cat("no ", session.engine, " transcript found for session ", session.id.to_string(), " (cwd ",
                   lossy_utf8(session.cwd), "); the agent may not have written anything yet"),
               ErrorKind::not_found);
}

// Said instead of a transcript that may be another session's: nobody
// reading it, a script least of all, could tell.
Error no_log_settled(const SessionRecord& session, const std::vector<const SessionRecord*>& sharing) {
  std::string names;
  for (const SessionRecord* other : sharing) {
    names += cat(names.empty() ? "" : ", ", other->id.to_string(), " (", other->selector(), ")");
  }
  return Error(cat("no ", session.engine, " transcript shown for session ", session.id.to_string(), " (cwd ",
                   lossy_utf8(session.cwd), "): its log cannot be told apart from the logs of ", session.engine,
                   sharing.size() == 1 ? " session " : " sessions ", names,
                   sharing.size() == 1 ? ", which shares" : ", which share",
                   " its working directory; it settles once the session's output shows a prompt of its own"));
}

}  // namespace

std::optional<std::string> locate_claude_transcript(const std::string& cwd, uint64_t created_at_ms,
                                                    const std::map<std::string, std::string>& env) {
  return newest(candidate_logs("claude", cwd, created_at_ms, env));
}

std::optional<std::string> locate_codex_transcript(const std::string& cwd, uint64_t created_at_ms,
                                                   const std::map<std::string, std::string>& env) {
  return newest(candidate_logs("codex", cwd, created_at_ms, env));
}

std::optional<std::string> locate_grok_transcript(const std::string& cwd, uint64_t created_at_ms,
                                                  const std::map<std::string, std::string>& env) {
  return newest(candidate_logs("grok", cwd, created_at_ms, env));
}

std::optional<std::string> locate_transcript(std::string_view engine, const std::string& cwd, uint64_t created_at_ms,
                                             const std::map<std::string, std::string>& env) {
  return newest(candidate_logs(engine, cwd, created_at_ms, env));
}

Result<TranscriptBind> resolve_transcript(const SessionRecord& session, const std::string& binding_path,
                                          const std::vector<TranscriptPeer>& peers) {
  // A log named by two bindings proves nothing for either of them: both
  // count as unbound, and the log as nobody's yet.
  const std::optional<Bound> own_binding = valid_binding(binding_path);
  std::vector<std::pair<const SessionRecord*, std::optional<Bound>>> others;
  std::map<FileIdentity, int> times_named;
  if (own_binding) ++times_named[own_binding->file];
  for (const TranscriptPeer& peer : peers) {
    if (peer.session.id == session.id) continue;
    others.emplace_back(&peer.session, valid_binding(peer.binding_path));
    if (others.back().second) ++times_named[others.back().second->file];
  }
  if (own_binding && times_named[own_binding->file] == 1) return own_binding->bind;

  // Another session's log is no candidate. The other sessions whose agents
  // write where this one's does are its neighbours.
  const std::optional<LogPlace> place = log_place(session.engine, session.cwd, session.env);
  std::vector<Candidate> candidates = place ? logs_at(*place, session.created_at_ms) : std::vector<Candidate>{};
  std::vector<const SessionRecord*> neighbours;
  for (const auto& [other, bound] : others) {
    if (bound && times_named[bound->file] == 1) {
      // Named outside the lambda: clang before 16 cannot capture a structured binding.
      const FileIdentity file = bound->file;
      std::erase_if(candidates, [&](const Candidate& c) { return c.file == file; });
    }
    if (!candidates.empty() && log_place(other->engine, other->cwd, other->env) == place) neighbours.push_back(other);
  }

  // The newest log that is the session's own (among equal times the first
  // met); the sessions whose logs could not be told apart from its own.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  OwnershipJudge judge(session);
  std::vector<const SessionRecord*> sharing;
  for (const Candidate& c : candidates) {
    std::vector<const SessionRecord*> rivals;
    for (const SessionRecord* n : neighbours) {
      if (c.mtime >= transcript_time_threshold(n->created_at_ms)) rivals.push_back(n);
    }
    const Ownership owner = judge.judge(c.path, c.mtime, rivals);
    if (owner.claim == Claim::own) {
      TranscriptBind bind{c.path, scan_engine_session_id(c.path, session)};
      (void)write_binding(binding_path, bind);
      return bind;
    }
    for (const SessionRecord* other : owner.others) {
      if (std::find(sharing.begin(), sharing.end(), other) == sharing.end()) sharing.push_back(other);
    }
  }
  return sharing.empty() ? no_log_found(session) : no_log_settled(session, sharing);
}

Result<TranscriptBind> resolve_transcript(const SessionRecord& session, const std::string& binding_path) {
  return resolve_transcript(session, binding_path, {});
}

std::string transcript_binding_path(const Paths& paths, const Uuid& id) {
  return path_join(paths.state_session(id), "transcript.json");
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
