// What `vo capture` reads of a session: the tail of its history, or its
// screen, from its worker; once the worker cannot be asked, what it left
// behind. A session whose worker still runs is never answered from its
// files: they may be stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

struct CaptureRequest {
  bool screen = false;            // the rendered screen, not the history's bytes
  bool plain = false;             // with `screen`: its text, not its paintable escape-sequence form
  std::optional<uint64_t> bytes;  // without `screen`: the history's tail at most this long
};

// The captured bytes. Asked of the worker in one exchange whose answer is
// followed by one data frame ("missing response", "missing capture data",
// "expected capture data"). When that fails: the plain screen from the
// persisted screen.txt; the history's tail from the persisted history once
// the worker is not alive or the session not live ("capture RPC failed
// while the worker process is still alive; refusing to return potentially
// stale persisted history" over the exchange's error otherwise); never the
// escape-sequence screen, which is not stored ("worker unavailable" over
// the exchange's error). A persisted file that cannot be read fails with
// why the worker cannot be reached (check_worker_reachable) when it cannot, else
// with the read's error under "worker unavailable and persisted ... cannot
// be read".
Result<std::string> capture_session(const Paths& paths, const SessionRecord& record, const CaptureRequest& request);

}  // namespace vorsa
