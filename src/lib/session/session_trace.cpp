#include "lib/session/session_trace.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/base/ascii.hpp"
#include "lib/base/json.hpp"
#include "lib/base/json_record.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

// A log born in a session's lifetime qualifies for sessions created up to
// 5 s after its last write (log_places.hpp); a trace stays while one of
// them may still be in the registry, with a margin for the clocks.
constexpr uint64_t kTraceNeededMs = 10000;

constexpr json::Field<SessionTrace> kTraceFields[] = {
    json::field<&SessionTrace::id>("id"),
    json::field<&SessionTrace::workspace, json::PathCodec>("workspace"),
    json::field<&SessionTrace::tag>("tag"),
    json::field<&SessionTrace::engine>("engine"),
    json::field<&SessionTrace::cwd, json::PathCodec>("cwd"),
    json::field<&SessionTrace::env>("env").defaulted(),
    json::field<&SessionTrace::created_at_ms>("created_at_ms"),
    json::field<&SessionTrace::ended_at_ms>("ended_at_ms"),
    json::field<&SessionTrace::bound>("bound"),
};
constexpr json::Record kTrace("struct SessionTrace", kTraceFields, json::Unknown::skip);

// FNV-1a, 64 bits: stable across builds, as a directory name must be.
uint64_t fnv1a(std::string_view bytes, uint64_t h = 0xcbf29ce484222325ULL) {
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string place_key(const LogPlace& place) {
  uint64_t h = fnv1a(place.engine);
  h = fnv1a(std::string_view("\0", 1), h);
  h = fnv1a(place.dir, h);
  h = fnv1a(std::string_view("\0", 1), h);
  h = fnv1a(place.logged_cwd, h);
  std::string key;
  append_hex(key, h, 16);
  return key;
}

std::optional<json::Value> read_json_file(const std::string& path) {
  auto text = read_regular_file(path, kMaxTraceBytes, O_NOFOLLOW);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The log a binding file names, when it names one.
std::optional<std::string> bound_log(const std::string& binding_path) {
  auto value = read_json_file(binding_path);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* path = value->find("path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return path->str;
}

// A trace's file name: "<id>.json"; a temporary (".<id>.json.<pid>.<n>.tmp")
// or anything else is none.
bool is_trace_name(std::string_view name) {
  return !name.starts_with('.') && name.ends_with(".json") && Uuid::parse(name.substr(0, name.size() - 5));
}

std::optional<SessionTrace> read_trace(const std::string& path) {
  auto value = read_json_file(path);
  if (!value) return std::nullopt;
  auto trace = kTrace.decode(*value);
  if (!trace) return std::nullopt;
  if (const json::Value* entered = value->find("entered")) {
    auto lines = EnteredLines::decode(*entered);
    if (!lines) return std::nullopt;
    trace->entered = std::move(*lines);
  }
  return std::move(*trace);
}

// The trace files of one place directory, the newest `limit` by their
// modification time (a trace is written once, when its session goes).
std::vector<std::string> newest_trace_files(const std::string& dir, size_t limit) {
  std::vector<std::pair<uint64_t, std::string>> files;
  auto names = list_dir(dir);
  if (!names) return {};
  for (const std::string& name : *names) {
    if (!is_trace_name(name)) continue;
    std::string path = path_join(dir, name);
    uint64_t mtime = 0;
    if (names->size() > limit) {
      auto st = lstat_path(path);
      if (!st) continue;
      mtime = file_time_ms(st->st_mtim).value_or(0);
    }
    files.emplace_back(mtime, std::move(path));
  }
  if (files.size() > limit) {
    std::nth_element(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(limit), files.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    files.resize(limit);
  }
  std::vector<std::string> out;
  out.reserve(files.size());
  for (auto& f : files) out.push_back(std::move(f.second));
  return out;
}

// Drops the traces that no session of the registry can need: none at the
// trace's place began before its session ended. Of the rest, a place keeps
// the kMaxPlaceTraces that ended last.
void drop_unneeded_traces(const Paths& paths) {
  auto scan = scan_records(paths);
  auto places = list_dir(session_traces_dir(paths));
  if (!scan || !places || places->empty()) return;
  // Each session's place once: a place resolves its working directory on
  // the file system, and every trace is held against every session.
  std::vector<std::pair<uint64_t, std::optional<LogPlace>>> sessions;
  sessions.reserve(scan->records.size());
  for (const SessionRecord& r : scan->records)
    sessions.emplace_back(r.created_at_ms, log_place(r.engine, r.cwd, r.env));
  for (const std::string& key : *places) {
    const std::string dir = path_join(session_traces_dir(paths), key);
    // A trace of the flat layout of earlier versions holds a filter of its
    // session's output that answers guesses about it: it goes.
    if (is_trace_name(key)) {
      (void)remove_if_present(dir);
      continue;
    }
    std::vector<std::pair<uint64_t, std::string>> kept;
    for (const std::string& file : newest_trace_files(dir, SIZE_MAX)) {
      auto trace = read_trace(file);
      const auto place = trace ? log_place(trace->engine, trace->cwd, trace->env) : std::nullopt;
      const bool needed = place && std::any_of(sessions.begin(), sessions.end(), [&](const auto& session) {
                            return session.first <= trace->ended_at_ms + kTraceNeededMs && session.second == place;
                          });
      if (needed) {
        kept.emplace_back(trace->ended_at_ms, file);
      } else {
        (void)remove_if_present(file);  // the next removal tries again
      }
    }
    if (kept.size() > kMaxPlaceTraces) {
      std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t i = kMaxPlaceTraces; i < kept.size(); ++i) (void)remove_if_present(kept[i].second);
    }
    (void)::rmdir(dir.c_str());  // only when empty
  }
}

}  // namespace

EnteredLines with_command_lines(EnteredLines entered, const SessionRecord& session) {
  for (size_t i = 1; i < session.command.size(); ++i) {
    for (std::string_view line : split_lines(session.command[i])) (void)entered.add(line);
  }
  return entered;
}

std::string SessionTrace::selector() const { return cat(lossy_utf8(workspace), ":", tag); }

std::string session_traces_dir(const Paths& paths) { return path_join(paths.state_dir, "session-traces"); }

std::string place_traces_dir(const Paths& paths, const LogPlace& place) {
  return path_join(session_traces_dir(paths), place_key(place));
}

void keep_session_trace(const Paths& paths, const std::string& state_dir) {
  auto record = read_record(path_join(state_dir, kRecordFileName));
  const LogEngine* engine = record ? log_engine(record->engine) : nullptr;
  const auto place = engine ? log_place(record->engine, record->cwd, record->env) : std::nullopt;
  if (place) {
    SessionTrace trace;
    trace.id = record->id;
    trace.workspace = record->workspace;
    trace.tag = record->tag;
    trace.engine = record->engine;
    trace.cwd = record->cwd;
    const std::string home(engine->home_variable);
    if (auto it = record->env.find(home); it != record->env.end()) trace.env.emplace(home, it->second);
    trace.created_at_ms = record->created_at_ms;
    // A workload whose end was never recorded may have run until now.
    trace.ended_at_ms = record->exit && record->exit->exited_at_ms != 0 ? record->exit->exited_at_ms : now_ms();
    trace.bound = bound_log(path_join(state_dir, "transcript.json"));
    if (auto entered = read_entered_lines_file(entered_lines_path(state_dir)); entered && *entered) {
      trace.entered = with_command_lines(std::move(**entered), *record);
    }
    // Best effort (see the declaration): a removal does not fail for its trace.
    const std::string dir = place_traces_dir(paths, *place);
    if (kTrace.check(trace) && ensure_private_dir(session_traces_dir(paths)) && ensure_private_dir(dir)) {
      nlohmann::json doc = kTrace.write<nlohmann::json>(trace);
      if (trace.entered) doc["entered"] = trace.entered->to_json_value();
      (void)atomic_write_json_value(path_join(dir, cat(trace.id.to_string(), ".json")), doc);
    }
  }
  drop_unneeded_traces(paths);
}

std::vector<SessionTrace> read_session_traces(const Paths& paths, const LogPlace& place) {
  std::vector<SessionTrace> traces;
  for (const std::string& file : newest_trace_files(place_traces_dir(paths, place), kMaxPlaceTraces)) {
    auto trace = read_trace(file);
    if (trace && log_place(trace->engine, trace->cwd, trace->env) == place) traces.push_back(std::move(*trace));
  }
  return traces;
}

size_t collect_trace_temporaries(const Paths& paths) {
  size_t removed = 0;
  auto places = list_dir(session_traces_dir(paths));
  if (!places) return 0;
  for (const std::string& key : *places) removed += remove_stale_temporaries(path_join(session_traces_dir(paths), key));
  return removed;
}

}  // namespace vorsa
