// Incremental reading of an agent's native log: each read takes what the
// file gained since the last one, joins records that span lines, translates
// them and numbers the events from 0 across reads.
//
// The agent appends while we read, so a read may end inside a line, even
// inside a multi-byte character: the unfinished last line is carried over
// as bytes and decoded only once it is whole. A file that became shorter
// than what was read (truncated or replaced) is read again from its start,
// with the numbering restarted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_events/json_assembler.hpp"
#include "agent_events/translate.hpp"
#include "agent_events/unified_event.hpp"
#include "lib/base/error.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// Replaces a native line longer than the --max-line-bytes bound, followed
// directly by the line's length in bytes, in an "error" event's `error`.
inline constexpr std::string_view kLineTruncatedMarker = "@@ZB_LINE_TRUNCATED@@";

class NativeLogReader {
 public:
  // What a read does with a last line that has no line feed yet.
  enum class LastLine {
    wait,               // carry it until its line feed comes
    complete,           // take it as it is (the log is read once, to its end)
    complete_if_record  // take it only when it completes a record within the bound; else wait
  };

  // Fails for an engine other than claude, codex and grok. Reads nothing.
  static Result<NativeLogReader> open(std::string engine, std::string path, std::optional<uint64_t> max_line_bytes);

  // The events of what the file gained, in file order, each stamped with
  // the session's identity.
  Result<std::vector<UnifiedEvent>> read_available(const SessionRecord& session, LastLine last);

  uint64_t offset() const { return offset_; }

 private:
  NativeLogReader(std::string engine, const EngineReader* native, std::string path,
                  std::optional<uint64_t> max_line_bytes)
      : engine_(std::move(engine)), native_(native), path_(std::move(path)), max_line_bytes_(max_line_bytes) {}

  void restart();
  bool over_bound(std::string_view line) const { return max_line_bytes_ && line.size() > *max_line_bytes_; }
  // Events of one whole line (trailing "\r" already removed, not empty).
  void take_line(std::string_view line, const SessionRecord& session, std::vector<UnifiedEvent>& out);
  void take_record(const nlohmann::json& record, const SessionRecord& session, std::vector<UnifiedEvent>& out);
  void finish(UnifiedEvent& event, const SessionRecord& session);

  std::string engine_;
  const EngineReader* native_;  // the row of `engine_`, never null
  std::string path_;
  std::optional<uint64_t> max_line_bytes_;
  JsonAssembler assembler_;
  std::string carry_;  // bytes of the unfinished last line
  uint64_t next_sequence_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace vorsa
