// The record of the lines entered into a session: what its worker saw typed,
// sent or pasted into the terminal, kept so that an agent's log can be told
// to be the session's own (its prompts were entered here) or not (one of
// them never was), and when: a line entered once accounts for one prompt of
// a log, the first logged after it (transcript_ownership.hpp).
//
// A line is kept as a keyed hash of its normalised text (normalise_entered_line
// below): 8 bytes, the first 8 of SHA-256(key || line), the key 16 random
// bytes of the record's own. The record never holds text, and the same line
// hashes differently in two sessions; a reader who has the record can only
// test a guessed line, as `entered` does.
//
// Only sessions of an engine whose agent writes a transcript keep one
// (engine_keeps_entered_lines). At most kMaxEnteredLines distinct lines are
// kept, the earliest: a line entered past that is lost, and the record then
// says it is not complete, so that a line it lacks is unknown, not absent.
// Each line keeps the times it was entered, at most kMaxLineTimes of them:
// a line entered more often keeps none, and then counts as entered at any
// time (as every line of a record of version 1, which kept no times).
//
// entered-lines.json -- one per session that keeps a record, in
// <state_dir>/sessions/<id>/, mode 0600, replaced atomically by
// atomic_write_json_value (temporary file, fsync, rename, directory fsync):
// a reader sees one whole record. The worker writes it when the record
// changed, at most once per history flush (500 ms), and once more at the end
// of the session. One JSON object, pretty-printed with two-space indent and
// one final newline, keys in ascending byte order:
//
//   complete   bool      false when a line may be missing: the bound was
//                        reached, or the file was written while the session
//                        ran (lines may have come since; only the file
//                        written at the session's end says true)
//   hashes     string    the lines' hashes, 16 lower-case hexadecimal digits
//                        each (big-endian), in the order first entered, no
//                        separator; at most kMaxEnteredLines of them
//   key        string    32 lower-case hexadecimal digits: the hash key
//   times      array     one array for each hash, in the same order: the
//                        times the line was entered (milliseconds since the
//                        epoch, ascending; a line's first entry is the
//                        session's creation for the lines of its command
//                        line); an empty array when the line's times are
//                        not kept (entered more than kMaxLineTimes times)
//   version    u32       2 (1: a record without `times`, still read: its
//                        lines count as entered at any time)
//
// The same object is the worker's answer to the `entered_lines` request and
// the form a session's trace keeps. Reading refuses a repeated or missing
// member, a version other than 1 and 2, a key or hash that is not lower-case
// hexadecimal of its length, a repeated hash, more than kMaxEnteredLines
// hashes, and in version 2 `times` missing, of another length than the
// hashes, or a line's times not ascending or more than kMaxLineTimes;
// unknown members are skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

inline constexpr size_t kMaxEnteredLines = 4096;
inline constexpr size_t kMaxLineTimes = 16;
inline constexpr std::string_view kEnteredLinesFileName = "entered-lines.json";

// Whether a session of `engine` keeps a record: the engines whose agents
// write transcripts (claude, codex, grok).
bool engine_keeps_entered_lines(std::string_view engine);

// The form a line is compared in, the same for a line typed and a line of a
// log: ASCII white space trimmed at both ends and every run of it inside
// turned into one space, then a trailing backslash dropped (a line continued
// with "\" + Enter is logged without it), trimmed again. Empty when nothing
// is left: such a line is never recorded nor looked for.
std::string normalise_entered_line(std::string_view line);

enum class Entered { yes, no, unknown };

class EnteredLines {
 public:
  // An empty, complete record with a fresh random key.
  static EnteredLines create();

  // Records the line (normalised here; an empty one is not recorded),
  // entered at `at_ms`. Returns whether the record changed: an entry
  // kept, or the bound reached (complete turns false).
  bool add(std::string_view line, uint64_t at_ms);
  // A line was entered that the record cannot hold (its text is not
  // known): from now on the record is not complete.
  void mark_incomplete() { complete_ = false; }

  // Whether `turn_text`, the text of a user turn of a log, was entered:
  // each of its lines (split at "\n", normalised; empty ones skipped). yes
  // when every line was; no when one was not and the record is complete;
  // unknown when one was not and the record is incomplete, and when no line
  // is left to look for.
  Entered entered(std::string_view turn_text) const;

  // When the line (normalised) was entered, ascending; null when the record
  // holds no such line; empty when it holds the line but not its times
  // (the line then counts as entered at any time).
  const std::vector<uint64_t>* entry_times(std::string_view normalised) const;

  // When the last line of known time was entered; 0 when none was.
  uint64_t last_entry_ms() const;

  bool complete() const { return complete_; }
  size_t size() const { return order_.size(); }

  // The JSON form above (a generic value, keys sorted), and its reader
  // (ErrorKind::decode, "decode entered lines" around the reason).
  nlohmann::json to_json_value() const;
  static Result<EnteredLines> decode(const json::Value& v);
  static Result<EnteredLines> read_text(std::string_view text);

  bool operator==(const EnteredLines& other) const {
    return key_ == other.key_ && order_ == other.order_ && times_ == other.times_ && complete_ == other.complete_;
  }

 private:
  uint64_t hash(std::string_view normalised) const;

  std::array<uint8_t, 16> key_{};
  std::vector<uint64_t> order_;                  // in the order first entered
  std::vector<std::vector<uint64_t>> times_;     // for each of order_: when entered
  std::unordered_map<uint64_t, size_t> lookup_;  // a hash's index in order_
  bool complete_ = true;
};

// The record with the lines of the session's command line (its arguments,
// each line of them) added, entered at the session's creation: the prompt
// an agent is started with is entered there.
EnteredLines with_command_lines(EnteredLines entered, const SessionRecord& session);

// <state_dir>/entered-lines.json of a session's state directory.
std::string entered_lines_path(std::string_view session_state_dir);

// The record in the file at `path`; none when there is no file. A file that
// does not read is an error ("read entered lines {path}" around the cause).
Result<std::optional<EnteredLines>> read_entered_lines_file(const std::string& path);

}  // namespace vorsa
