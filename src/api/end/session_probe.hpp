// Which recorded sessions are broken or stale: for every record that should
// still run (phase starting, running or exiting), is its worker alive, and
// does it answer a status request? A session whose worker is alive and
// answers is healthy; any other one is reported, with the commands that
// clean it up. Finished records (exited, failed) are never reported,
// whatever their worker, nor is a record whose start is still under way
// (start_lock.hpp); a record listed in phase `starting` whose start is
// over is judged as it stands now.
//
// The probe reads and asks; it repairs nothing. The status exchange is the
// caller's (ask_worker_status, or a test's stand-in), one request per
// unfinished session, one after another, each bounded by the exchange's own
// deadlines.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// One status request to the record's worker: success when any reply came
// back, else why none did.
using StatusExchange = std::function<Status(const SessionRecord&)>;

// The real exchange: one `status` request through the control client, with
// its deadlines.
Status ask_worker_status(const SessionRecord& record);

struct BrokenSession {
  Uuid id;
  std::string selector;  // SessionRecord::selector
  Phase phase = Phase::running;
  bool worker_alive = false;
  // The failed exchange's whole error chain; none when the worker answered.
  std::optional<std::string> rpc_error;

  bool worker_reachable() const { return !rpc_error.has_value(); }
};

// The broken and stale sessions among `records`, in their order.
std::vector<BrokenSession> doctor_session_probe(const std::vector<SessionRecord>& records,
                                                const StatusExchange& ask_status);

// {"id", "phase", "recovery": {"forget": "vo forget <id> --force",
//  "kill": "vo kill <id>"}, "rpc_error": text or null, "selector",
//  "worker_alive", "worker_reachable"}.
nlohmann::json to_json_value(const BrokenSession& broken);

}  // namespace vorsa
