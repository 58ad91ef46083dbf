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
#include "lib/session/transcript_binding.hpp"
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

// The trace files of one place directory.
std::vector<std::string> trace_files(const std::string& dir) {
  std::vector<std::string> out;
  auto names = list_dir(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (is_trace_name(name)) out.push_back(path_join(dir, name));
  }
  return out;
}

// The window of the traces dropped at a place: <place>/dropped.
constexpr std::string_view kDroppedFileName = "dropped";
constexpr json::Field<DroppedTraces> kDroppedFields[] = {
    json::field<&DroppedTraces::from_ms>("from_ms"),
    json::field<&DroppedTraces::to_ms>("to_ms"),
};
constexpr json::Record kDropped("struct DroppedTraces", kDroppedFields, json::Unknown::skip);

std::optional<DroppedTraces> read_dropped(const std::string& place_dir) {
  auto value = read_json_file(path_join(place_dir, kDroppedFileName));
  if (!value) return std::nullopt;
  auto dropped = kDropped.decode(*value);
  if (!dropped) return std::nullopt;
  return *dropped;
}

// A session of the registry, as the traces are held against it.
struct TraceHolder {
  uint64_t created_at_ms = 0;
  std::optional<LogPlace> place;
  bool live = false;  // not known to have ended
};

// Whether a session at `place` was created before `ended_at_ms` (with the
// margin): a log of the lifetime that ended then may qualify for it.
bool held(const std::vector<TraceHolder>& holders, const LogPlace& place, uint64_t ended_at_ms, bool live_only) {
  return std::any_of(holders.begin(), holders.end(), [&](const TraceHolder& h) {
    return (!live_only || h.live) && h.created_at_ms <= ended_at_ms + kTraceNeededMs && h.place == place;
  });
}

// Drops the traces of one place that no session of the registry can need:
// none at the trace's place began before its session ended. Of the rest, a
// place keeps the kMaxPlaceTraces that ended last, and every one that a
// live session overlapped; those it drops widen the place's dropped window,
// so that the sessions they concerned are never judged without them.
void drop_place_traces(const std::string& dir, const std::vector<TraceHolder>& holders) {
  struct Kept {
    uint64_t ended_at_ms = 0;
    uint64_t created_at_ms = 0;
    std::string file;
    bool overlapped = false;
  };
  std::vector<Kept> kept;
  for (const std::string& file : trace_files(dir)) {
    auto trace = read_trace(file);
    const auto place = trace ? log_place(trace->engine, trace->cwd, trace->env) : std::nullopt;
    if (place && held(holders, *place, trace->ended_at_ms, false)) {
      kept.push_back({trace->ended_at_ms, trace->created_at_ms, file, held(holders, *place, trace->ended_at_ms, true)});
    } else {
      (void)remove_if_present(file);  // the next removal tries again
    }
  }
  std::optional<DroppedTraces> dropped = read_dropped(dir);
  if (kept.size() > kMaxPlaceTraces) {
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.ended_at_ms > b.ended_at_ms; });
    std::vector<const std::string*> gone;
    for (size_t i = kMaxPlaceTraces; i < kept.size(); ++i) {
      if (kept[i].overlapped) continue;
      DroppedTraces& window = dropped ? *dropped : dropped.emplace(DroppedTraces{kept[i].created_at_ms, 0});
      window.from_ms = std::min(window.from_ms, kept[i].created_at_ms);
      window.to_ms = std::max(window.to_ms, kept[i].ended_at_ms);
      gone.push_back(&kept[i].file);
    }
    // The window is written, once, before the traces go: a crash between
    // the two leaves a window too wide, never evidence lost unsaid.
    if (!gone.empty() &&
        atomic_write_json_value(path_join(dir, kDroppedFileName), kDropped.write<nlohmann::json>(*dropped))) {
      for (const std::string* file : gone) (void)remove_if_present(*file);
    }
  }
  // A window no session of the registry overlaps any more goes.
  const bool window_needed = dropped && std::any_of(holders.begin(), holders.end(), [&](const TraceHolder& h) {
                               return h.created_at_ms <= dropped->to_ms + kTraceNeededMs;
                             });
  if (dropped && !window_needed) (void)remove_if_present(path_join(dir, kDroppedFileName));
  (void)::rmdir(dir.c_str());  // only when empty
}

void drop_unneeded_traces(const Paths& paths) {
  auto scan = scan_records(paths);
  auto places = list_dir(session_traces_dir(paths));
  if (!scan || !places || places->empty()) return;
  // Each session's place once: a place resolves its working directory on
  // the file system, and every trace is held against every session.
  std::vector<TraceHolder> holders;
  holders.reserve(scan->records.size());
  for (const SessionRecord& r : scan->records) {
    holders.push_back({r.created_at_ms, log_place(r.engine, r.cwd, r.env), r.phase != Phase::exited});
  }
  for (const std::string& key : *places) {
    const std::string dir = path_join(session_traces_dir(paths), key);
    // A trace of the flat layout of earlier versions holds a filter of its
    // session's output that answers guesses about it: it goes.
    if (is_trace_name(key)) {
      (void)remove_if_present(dir);
      continue;
    }
    drop_place_traces(dir, holders);
  }
}

}  // namespace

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
    if (auto bound = read_transcript_binding(path_join(state_dir, kTranscriptBindingFileName))) {
      trace.bound = std::move(bound->path);
    }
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
  for (const std::string& file : trace_files(place_traces_dir(paths, place))) {
    auto trace = read_trace(file);
    if (trace && log_place(trace->engine, trace->cwd, trace->env) == place) traces.push_back(std::move(*trace));
  }
  return traces;
}

std::optional<DroppedTraces> dropped_traces(const Paths& paths, const LogPlace& place) {
  return read_dropped(place_traces_dir(paths, place));
}

size_t collect_trace_temporaries(const Paths& paths) {
  size_t removed = 0;
  auto places = list_dir(session_traces_dir(paths));
  if (!places) return 0;
  for (const std::string& key : *places) removed += remove_stale_temporaries(path_join(session_traces_dir(paths), key));
  return removed;
}

}  // namespace vorsa
