// The checks of `vo doctor`, each producing one entry of the report, a
// DoctorCheck: "name", "ok" and "detail" (text), plus what the check adds;
// its JSON object, the report's entry, is written through the entry's field
// table (doctor_checks.cpp). No check fails: every outcome, a failure to look
// included, is an entry.
//
// A failed cgroup_limits entry is a warning ("severity": "warning"): it is
// shown as WARN and does not fail the report, since sessions without limits
// run anyway. So is the config_credentials entry, which follows the config
// entry only when the configuration loads but sets provider credential
// variables that agent engines never get. Any other failed entry fails the
// report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/end/session_probe.hpp"
#include "api/start/limit_probe.hpp"
#include "lib/base/json.hpp"  // an entry holds generic values
#include "lib/session/paths.hpp"

namespace vorsa {

inline constexpr std::string_view kLimitsWarningSuffix =
    "; resource limits unavailable, but unlimited sessions still work";

struct DoctorCheck {
  std::string name;
  bool ok = false;
  std::string detail;
  // cgroup_limits: "ok" or "warning", whether limits are required and
  // available, and what they need. config_credentials: "warning".
  std::optional<std::string> severity = std::nullopt;
  std::optional<bool> required = std::nullopt;
  std::optional<bool> available = std::nullopt;
  std::optional<nlohmann::json> prerequisites = std::nullopt;
  // sessions: the session probe's entries, and the leftover directories.
  std::optional<nlohmann::json> broken_sessions = std::nullopt;
  std::optional<std::vector<std::string>> leftovers = std::nullopt;

  bool warning() const { return severity == "warning"; }
  bool operator==(const DoctorCheck&) const = default;
};

// The entry as a generic value (keys sorted).
nlohmann::json to_json_value(const DoctorCheck& check);

// Stats `path` (following links): ok for a directory; the detail is the
// path, followed by ": " and the system's text when the stat failed.
DoctorCheck path_check(std::string_view name, const std::string& path);

// "unix_socket_path": the control-socket path of the all-zero session id
// (every session's has the same length), ok when shorter than 108 bytes.
DoctorCheck socket_path_check(const Paths& paths);

// "cgroup_limits" from a probe's result.
DoctorCheck limits_check(const CgroupLimitProbe& probe);

// "config": whether the configuration loads, with its engine and profile
// counts, or the loader's whole error. Only when it loads and sets a
// provider credential variable that the launch removes again, a second
// entry, "config_credentials", a warning naming every such setting.
std::vector<DoctorCheck> config_checks(const Paths& paths);

// "sessions": every record through the session probe, the reported ones
// under "broken_sessions"; then the leftovers of interrupted starts and
// removals (session_removal.hpp), which fail the check and are listed
// under "leftovers" when there are any.
DoctorCheck sessions_check(const Paths& paths, const StatusExchange& ask_status);

// Every check, in report order, with the real limit probe and exchange: the
// report's entries, a JSON array.
nlohmann::json doctor_checks(const Paths& paths, const ProcessRoots& roots);

// The report is read from its entries through the entry's table, each
// member only when it has its type: "ok" other than true is not ok, and a
// "detail" or "name" that is not text shows as empty.
struct DoctorSummary {
  bool ok = true;       // every entry ok or only a warning
  size_t warnings = 0;  // entries of severity "warning"
};
DoctorSummary summarize(const nlohmann::json& checks);

// {"checks", "ok", "warnings"}.
nlohmann::json doctor_document(const nlohmann::json& checks);

// One line per entry: "{status:<5} {name:<20} {detail}", the status WARN for
// a warning, else OK or FAIL.
std::string doctor_text(const nlohmann::json& checks);

}  // namespace vorsa
