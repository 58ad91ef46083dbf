// A session's record of the lines entered into it (lib/session/entered_lines.hpp),
// wherever it is: asked of the live worker, else read from the file the
// worker left in the session's state directory.
//
// In order: a session whose engine keeps no record has none (nothing is
// asked). Then the worker is asked with one `entered_lines` request, within
// `timeout` for the connect and for the answer; its answer is the record as
// it stands. A worker that does not answer -- none listens any more, it is
// stopped or busy past the time-out, or it is of a version that does not
// know the request (it closes the connection without an answer) -- leaves
// the file to tell: the record the worker wrote last, or none when it wrote
// none. A file written while the session ran says it is not complete (lines
// may have come since), so a worker that stopped answering never makes a
// line look absent.
//
// Each call opens its own connection and reads its own file: calls for
// several sessions may run at once on several threads.
#pragma once

#include <chrono>
#include <optional>

#include "lib/base/error.hpp"
#include "lib/session/entered_lines.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

inline constexpr std::chrono::milliseconds kEnteredLinesTimeout{1000};

// The record of session `record`, as above; none when the session keeps
// none or left none. Errors only for a file that is there and does not
// read (read_entered_lines_file's). `answered`, when given, is set to
// whether the worker answered (then it lives and can be asked more).
Result<std::optional<EnteredLines>> read_entered_lines(const Paths& paths, const SessionRecord& record,
                                                       std::chrono::milliseconds timeout = kEnteredLinesTimeout,
                                                       bool* answered = nullptr);

}  // namespace vorsa
