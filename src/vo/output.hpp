// What the commands print on standard output. The entry flushes it and
// reports any failed write (finish_output), so lost output is a failure,
// never success -- except when the reader went away: SIGPIPE is ignored
// (entry.hpp), so such a write fails with EPIPE, and the entry then ends
// the client quietly with status 0, as the writer at the head of a
// pipeline such as `vo capture | head -1` ends.
//
// JSON comes in two forms, and no command formats JSON text itself: it
// builds a value and hands it here. A line (print_json_line: the short
// results of `send`, `capture`, `kill` and `message ack`) is compact and
// ends with one newline. A document (print_json_document: every other
// `--json` result, and `vo snapshot`) is indented by two spaces and ends
// with one newline. Keys keep the value's order: a generic value
// (nlohmann::json) sorts them by bytes at every level; a record written
// through its field table (ordered_json) keeps its declared order. The
// event streams of `watch` and `transcript --json` are not results: one
// compact event per line, flushed as each is written. Text output that
// shows a JSON value inside a line shows it compact.
//
// Human text carries what other sessions and files put in it: message
// bodies, kinds and tags, transcript texts, workspace paths, process names,
// configured names and commands, and the errors (print_error) and doctor
// lines that quote a record, a directory name or a configuration line.
// It reaches the terminal with its control characters shown, never obeyed
// (visible_controls, lib/base/display.hpp): print_text for a whole text
// without styling of its own, visible_controls on each such field where the
// printer adds colour. JSON, `capture` and `attach` pass bytes unchanged:
// those ask for the session's own output, or for data.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "lib/base/display.hpp"
#include "lib/base/error.hpp"

namespace vorsa {

struct Paths;

// Writes `text` to standard output; "write standard output" over the system
// error when it fails. print_out is the same for callers that leave the
// report to the entry.
Status write_out(std::string_view text);
void print_out(std::string_view text);
// print_out of human text, its control characters but line feed and tab
// shown (visible_controls).
void print_text(std::string_view text);

// "vo: {line}" on standard error: what a command repaired, removed or fell
// back to besides its result, which alone goes to standard output.
void print_notice(std::string_view line);
// "vo: {chain}" on standard error: the entry's report of a failed command.
// An error quotes what it failed on (a path, a record's value, a line of
// the configuration), so its control characters are shown too.
void print_error(const Error& error);
// "vorsa: {line}" on standard error: what a library warns of, such as
// messages the mailbox quota removed unread.
void print_warning(std::string_view line);

// Flushes standard output; the first write or flush failure since the
// start, under "write standard output".
Status finish_output();

// Whether `error` is standard output's reader having gone away: EPIPE, with
// no reader left on standard output (whichever code wrote to it: these
// helpers, or a stream of events written to stdout).
bool reader_went_away(const Error& error);

// JSON on standard output takes one of two forms:
// - a document: pretty, two-space indentation, a final newline. Every
//   command's JSON result but the short ones below is one.
// - a line: compact (no white space between tokens), a final newline. The
//   short results of `send`, `capture`, `kill` and `message ack`.
// The keys are in the value's order: byte order at every level for a
// generic value (nlohmann::json), declared order for a record written
// through its field table (nlohmann::ordered_json: `start` and `whoami`
// print the session record so, `message` its envelopes and reports).
// Event streams (`watch`, `transcript --json`) are neither: one compact
// event per line, flushed as it is written (write_line,
// agent_events/unified_event.hpp).
void print_json_document(const nlohmann::json& document);
void print_json_document(const nlohmann::ordered_json& document);
void print_json_line(const nlohmann::json& value);

// The session listing of `vo snapshot` and `vo list --json`: every record,
// or only the live ones with `running`, as one JSON document.
Status print_session_listing(const Paths& paths, bool running);

// `text` followed by spaces up to `width` characters (code points); longer
// text is left whole.
std::string pad_right(std::string_view text, size_t width);
// Spaces up to `width` characters, then `text`; longer text is left whole.
std::string pad_left(std::string_view text, size_t width);

}  // namespace vorsa
