#include "api/session_trace.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "lib/base/json.hpp"
#include "lib/base/json_record.hpp"
#include "lib/base/path.hpp"
#include "lib/base/shown_text.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/history/history_recovery.hpp"
#include "lib/session/log_engines.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

constexpr size_t kRunBytes = 8;
constexpr size_t kMinFilterBytes = 128;
constexpr size_t kMaxFilterBytes = size_t{64} * 1024;
constexpr size_t kMaxTraceBytes = 1 << 20;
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
    json::field<&SessionTrace::output>("output").defaulted(),
};
constexpr json::Record kTrace("struct SessionTrace", kTraceFields, json::Unknown::skip);

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The bit of the run of 8 bytes at `p`, in a filter of `bytes` bytes (a
// power of two).
size_t run_bit(const char* p, size_t bytes) {
  uint64_t run = 0;
  std::memcpy(&run, p, kRunBytes);
  return mix(run) & (bytes * 8 - 1);
}

// The log a binding file names, when it names one.
std::optional<std::string> bound_log(const std::string& binding_path) {
  auto fd = open_file(binding_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto text = read_to_end(fd->get(), kMaxTraceBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* path = value->find("path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return path->str;
}

std::string trace_path(const Paths& paths, const Uuid& id) {
  return path_join(session_traces_dir(paths), cat(id.to_string(), ".json"));
}

// Drops the traces that no session of the registry can need: none of the
// trace's engine and working directory began before its session ended.
void drop_unneeded_traces(const Paths& paths) {
  auto scan = scan_records(paths);
  if (!scan) return;
  for (const SessionTrace& trace : read_session_traces(paths)) {
    const std::string cwd = canonical_cwd(trace.cwd);
    const bool needed = std::any_of(scan->records.begin(), scan->records.end(), [&](const SessionRecord& r) {
      return r.created_at_ms <= trace.ended_at_ms + kTraceNeededMs && r.engine == trace.engine &&
             canonical_cwd(r.cwd) == cwd;
    });
    if (!needed) (void)remove_if_present(trace_path(paths, trace.id));  // the next removal tries again
  }
}

}  // namespace

OutputFilter OutputFilter::of(std::string_view shown) {
  const size_t runs = shown.size() < kRunBytes ? 0 : shown.size() - kRunBytes + 1;
  size_t bytes = kMinFilterBytes;
  // About four bits a run: about one bit in five is set.
  while (bytes < kMaxFilterBytes && bytes * 2 < runs) bytes *= 2;
  OutputFilter f;
  f.bits_.assign(bytes, '\0');
  for (size_t i = 0; i < runs; ++i) {
    const size_t bit = run_bit(shown.data() + i, bytes);
    f.bits_[bit / 8] = static_cast<char>(static_cast<unsigned char>(f.bits_[bit / 8]) | (1U << (bit % 8)));
  }
  return f;
}

bool OutputFilter::may_have_shown(std::string_view text) const {
  if (text.size() < kRunBytes) return true;
  for (size_t i = 0; i + kRunBytes <= text.size(); ++i) {
    const size_t bit = run_bit(text.data() + i, bits_.size());
    if ((static_cast<unsigned char>(bits_[bit / 8]) & (1U << (bit % 8))) == 0) return false;
  }
  return true;
}

std::string OutputFilter::encoded() const {
  std::string out;
  out.reserve((bits_.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bits_.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bits_[i])) << 16;
    if (i + 1 < bits_.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bits_[i + 1])) << 8;
    if (i + 2 < bits_.size()) n |= static_cast<unsigned char>(bits_[i + 2]);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(i + 1 < bits_.size() ? kBase64[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bits_.size() ? kBase64[n & 63] : '=');
  }
  return out;
}

std::optional<OutputFilter> OutputFilter::decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  OutputFilter f;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    size_t pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      const char* at = c == '\0' ? nullptr : std::strchr(kBase64, c);
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else if (at == nullptr || pad > 0) {
        return std::nullopt;
      }
      n = (n << 6) | (at != nullptr ? static_cast<uint32_t>(at - kBase64) : 0);
    }
    f.bits_.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) f.bits_.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) f.bits_.push_back(static_cast<char>(n & 0xff));
  }
  // A power of two, as `of` makes them.
  const size_t size = f.bits_.size();
  if (size < kMinFilterBytes || size > kMaxFilterBytes || (size & (size - 1)) != 0) return std::nullopt;
  return f;
}

std::string SessionTrace::selector() const { return cat(lossy_utf8(workspace), ":", tag); }

std::string session_traces_dir(const Paths& paths) { return path_join(paths.state_dir, "session-traces"); }

void keep_session_trace(const Paths& paths, const std::string& state_dir) {
  auto record = read_record(path_join(state_dir, kRecordFileName));
  if (!record) return;
  // Only the engines whose agents write the logs a transcript reads.
  const LogEngine* engine = log_engine(record->engine);
  if (engine == nullptr) {
    drop_unneeded_traces(paths);
    return;
  }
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
  // Its history lies beside the record, whatever directory that is now.
  const std::string history =
      path_join(state_dir, std::string(path_file_name(record->history_path).value_or("history.bin")));
  if (auto tail = read_persisted_history_tail(history, std::nullopt)) {
    trace.output = OutputFilter::of(shown_text(*tail)).encoded();
  } else if (error_is_not_found(tail.error())) {
    trace.output = OutputFilter::of("").encoded();  // it never showed anything
  }
  // Best effort (see the declaration): a removal does not fail for its trace.
  if (kTrace.check(trace) && ensure_private_dir(session_traces_dir(paths))) {
    (void)atomic_write_json_value(trace_path(paths, trace.id), kTrace.write<nlohmann::json>(trace));
  }
  drop_unneeded_traces(paths);
}

std::vector<SessionTrace> read_session_traces(const Paths& paths) {
  std::vector<SessionTrace> traces;
  auto names = list_dir(session_traces_dir(paths));
  if (!names) return traces;
  for (const std::string& name : *names) {
    const std::string path = path_join(session_traces_dir(paths), name);
    auto fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) continue;
    auto text = read_to_end(fd->get(), kMaxTraceBytes);
    if (!text) continue;
    auto value = json::parse(*text);
    if (!value) continue;
    auto trace = kTrace.decode(*value);
    if (trace) traces.push_back(std::move(*trace));
  }
  return traces;
}

}  // namespace vorsa
