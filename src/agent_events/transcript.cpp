/*
 * Prints a session's log as a transcript, once or while it grows. run_transcript opens a
 * TranscriptStream, which reads events through a NativeLogReader and passes them to paginate;
 * emit_event then writes each one as JSON or as a line from render_human. first_page has to come
 * before next_page, because it sets the threshold from which later pages continue. When following,
 * the loop may replace the stream with one for another log.
 */
#include "agent_events/transcript.hpp"

#include <chrono>
#include <thread>

#include "lib/base/display.hpp"
#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

namespace {

constexpr size_t kToolOutputShown = 300;
constexpr int kFollowIntervalMs = 200;
// Follow rounds between two asks of which log is the session's.
constexpr int kRebindRounds = 5;

// The notation `vo transcript` has always shown token counts in:
// {"input_tokens": Number(12)}, strings as String("..."), and so on.
void debug_value(const nlohmann::json& v, std::string& out);

// Calls debug_value for each member, which comes back here for nested objects. Only nested ones
// get the "Object " prefix: {"a": {"b": true}} is written as {"a": Object {"b": Bool(true)}}.
void debug_entries(const nlohmann::json& object, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!first) out.append(", ");
    first = false;
    out.append(quoted(it.key()));
    out.append(": ");
    debug_value(it.value(), out);
  }
  out.push_back('}');
}

void debug_value(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) {
    out.append("Null");
  } else if (v.is_boolean()) {
    out.append(v.get<bool>() ? "Bool(true)" : "Bool(false)");
  } else if (v.is_number()) {
    out.append(cat("Number(", json::to_compact(v), ")"));
  } else if (v.is_string()) {
    out.append(cat("String(", quoted(v.get_ref<const std::string&>()), ")"));
  } else if (v.is_array()) {
    out.append("Array [");
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.append(", ");
      debug_value(v[i], out);
    }
    out.push_back(']');
  } else {
    out.append("Object ");
    debug_entries(v, out);
  }
}

// At most kToolOutputShown bytes, cut back to a character boundary, and
// "..." when anything was cut.
std::string shortened(const std::string& text) {
  if (text.size() <= kToolOutputShown) return text;
  // text[end] is the first byte to be dropped; while it continues a character, the cut moves back.
  // With a three-byte character at bytes 299 to 301, the cut lands on 299 and the character is
  // dropped whole. The "..." comes on top of the limit.
  size_t end = kToolOutputShown;
  while (end > 0 && is_utf8_continuation(text[end])) --end;
  return text.substr(0, end) + "...";
}

}  // namespace

// `after` and `before` are both exclusive, and the order of the events is kept.
std::vector<UnifiedEvent> paginate(std::vector<UnifiedEvent> events, const TranscriptFilter& filter) {
  std::vector<UnifiedEvent> kept;
  for (auto& e : events) {
    if (filter.kind && e.kind != *filter.kind) continue;
    if (filter.after && e.sequence <= *filter.after) continue;
    if (filter.before && e.sequence >= *filter.before) continue;
    kept.push_back(std::move(e));
  }
  // `last` counts what the other filters left: of events 0 to 9 with after 2 and before 8, 3 to 7
  // remain, and last 2 keeps 6 and 7.
  if (filter.last && *filter.last < kept.size())
    kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(*filter.last));
  return kept;
}

// Kinds without a form of their own fall through to the final line, which shows the kind and the
// content. A message without a role shows its engine instead.
std::string render_human(const UnifiedEvent& e) {
  if (e.kind == "message") return cat("[", e.role ? *e.role : e.engine, "] ", e.content);
  if (e.kind == "tool_call") {
    std::string line = cat("[tool_call] ", e.tool_name ? *e.tool_name : "?");
    if (e.tool_input) line += cat(" ", *e.tool_input);
    return line;
  }
  if (e.kind == "tool_result") {
    std::string line = cat("[tool_result] ", e.tool_name ? *e.tool_name : "");
    if (e.tool_output) line += cat(" ", shortened(*e.tool_output));
    return line;
  }
  if (e.kind == "error") return cat("[error] ", e.error ? *e.error : "");
  if (e.kind == "usage") {
    std::string line = "[usage] ";
    debug_entries(e.usage_delta, line);
    return line;
  }
  if (e.kind == "continuation") return cat("[continuation] ", e.continuation_id ? *e.continuation_id : "");
  return cat("[", e.kind, "] ", e.content);
}

Status emit_event(std::FILE* out, const UnifiedEvent& event, bool json) {
  // Tool output is shortened only in the human form.
  if (json) return write_line(out, to_json_text(event));
  return write_line(out, visible_controls(render_human(event)));
}

Result<TranscriptStream> TranscriptStream::open(const SessionRecord& session, std::string path,
                                                TranscriptFilter filter) {
  auto reader = TRY(NativeLogReader::open(session.engine, std::move(path), filter.max_line_bytes));
  return TranscriptStream(session, std::move(reader), std::move(filter));
}

Result<std::vector<UnifiedEvent>> TranscriptStream::first_page() {
  // Read to the end. When following, a last line the agent is still writing
  // waits for its line feed instead of being taken half-written.
  const auto last =
      filter_.follow ? NativeLogReader::LastLine::complete_if_record : NativeLogReader::LastLine::complete;
  auto page = paginate(TRY(reader_.read_available(session_, last)), filter_);
  // An empty page leaves the caller's own `after` in force, so events that come later are still
  // held to it.
  threshold_ = page.empty() ? filter_.after : std::optional<uint64_t>(page.back().sequence);
  return page;
}

// Applies only the kind and the line bound of the caller's filter, plus the threshold; `before`
// and `last` shape the first page alone.
Result<std::vector<UnifiedEvent>> TranscriptStream::next_page() {
  TranscriptFilter since;
  since.kind = filter_.kind;
  since.max_line_bytes = filter_.max_line_bytes;
  since.after = threshold_;
  auto page = paginate(TRY(reader_.read_available(session_, NativeLogReader::LastLine::wait)), since);
  // An empty page must not move the threshold, as there is no event to take a number from.
  if (!page.empty()) threshold_ = page.back().sequence;
  return page;
}

Status run_transcript(const SessionRecord& session, const std::string& path, const TranscriptFilter& filter, bool json,
                      std::FILE* out, const TranscriptRebind& rebind) {
  auto stream = TRY(TranscriptStream::open(session, path, filter));
  auto write_page = [&](const std::vector<UnifiedEvent>& page) -> Status {
    for (const auto& event : page) TRY(emit_event(out, event, json));
    return ok();
  };
  TRY(write_page(TRY(stream.first_page())));
  std::string followed = path;
  // Without `follow` the body never runs. With it, the loop ends only when a read, an open or a
  // write fails, and that error is returned.
  for (int round = 1; filter.follow; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kFollowIntervalMs));
    TRY(write_page(TRY(stream.next_page())));
    // Five rounds of 200 ms make this about once a second, plus the time spent reading and
    // writing.
    if (!rebind || round % kRebindRounds != 0) continue;
    std::optional<std::string> now = rebind();
    // No answer, or the same path again, keeps the current stream and its position.
    if (!now || *now == followed) continue;
    // A new conversation: what the old log gained last is written above,
    // the new one follows from its start.
    TranscriptFilter from_start{.max_line_bytes = filter.max_line_bytes, .kind = filter.kind, .follow = true};
    // `after`, `before` and `last` are not passed on: they refer to numbers in the old log, and
    // the new stream numbers its events from 0.
    stream = TRY(TranscriptStream::open(session, *now, std::move(from_start)));
    followed = std::move(*now);
    TRY(write_page(TRY(stream.first_page())));
  }
  return ok();
}

}  // namespace vorsa
