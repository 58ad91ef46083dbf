/*
 * Builds the entries of the doctor report and reads them back for the summary and the text. Each
 * check fills a DoctorCheck, which goes through one field table into a JSON array. The summary,
 * the document and the text work from that array and decode it through the same table, so they
 * depend on the JSON and not on the checks' own values. Checks turn their failures into entries,
 * which lets the ones after them run. The sessions check does more than look: its search for
 * leftovers can also remove launch environments.
 */
#include "vo/doctor_checks.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>

#include "api/leftovers/session_leftovers.hpp"
#include "lib/base/json.hpp"
#include "lib/config/config.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/file_status.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// How long the sessions check waits for registry.lock to look for
// leftovers: a start holds it for its whole transaction.
constexpr std::chrono::milliseconds kLeftoverScanWait{1000};

using json::field;

// Used for writing and for reading back. A changed key here changes the report's format, and
// entries written under the old key would no longer be understood by the summary.
constexpr json::Field<DoctorCheck> kDoctorCheckFields[] = {
    field<&DoctorCheck::name>("name"),
    field<&DoctorCheck::ok>("ok"),
    field<&DoctorCheck::detail>("detail"),
    field<&DoctorCheck::severity>("severity"),
    field<&DoctorCheck::required>("required"),
    field<&DoctorCheck::available>("available"),
    field<&DoctorCheck::prerequisites>("prerequisites"),
    field<&DoctorCheck::broken_sessions>("broken_sessions"),
    field<&DoctorCheck::leftovers>("leftovers"),
};
constexpr json::Record kDoctorCheck("struct DoctorCheck", kDoctorCheckFields, json::Unknown::skip);

// Fills the three members that all entries share; the optional ones stay unset until a check adds
// them.
DoctorCheck entry(std::string_view name, bool ok, std::string detail) {
  return {.name = std::string(name), .ok = ok, .detail = std::move(detail)};
}

nlohmann::json text_list(std::initializer_list<const char*> words) {
  nlohmann::json list = nlohmann::json::array();
  for (const char* w : words) list.push_back(w);
  return list;
}

// What the summary and the text take of an entry: its name, "ok",
// "severity" and "detail", each only when it has its type (else empty, not
// ok, none).
DoctorCheck read_entry(const nlohmann::json& entry) { return kDoctorCheck.decode_lenient(json::from_generic(entry)); }

// What interrupted starts and removals left, which only `vo prune` removes:
// each one fails the check. The launch environments among them go at once.
void add_leftovers(DoctorCheck& check, const Paths& paths) {
  // The result has two layers: an error means the search failed, and an empty optional means the
  // lock was not free within the wait. Only the error fails the check, since a busy lock says
  // nothing about leftovers.
  auto found = find_leftovers(paths, kLeftoverScanWait);
  if (!found) {
    check.detail += cat("; cannot look for leftover session directories: ", found.error().to_string());
    check.ok = false;
  } else if (!*found) {
    check.detail +=
        cat("; leftover session directories and launch environments not looked for: registry.lock stayed "
            "held for ",
            kLeftoverScanWait.count(), " ms");
  } else {
    // Removed and kept launch environments are only told in the detail. Neither changes ok; the
    // directories below do.
    if (const size_t removed = (*found)->launch_environments_removed; removed > 0) {
      check.detail += cat("; removed the launch environment (with its secrets) that ", removed,
                          " interrupted start(s) left behind");
    }
    // A secret left in place is named, never passed over.
    if (const std::vector<std::string>& kept = (*found)->launch_environments_kept; !kept.empty()) {
      check.detail += cat("; ", kept.size(), " launch environment(s) (with their secrets) kept, as their ",
                          "session's start or worker may still read them:");
      for (const std::string& path : kept) check.detail += cat(" ", lossy_utf8(path));
    }
    if (!(*found)->paths.empty()) {
      check.detail +=
          cat("; ", (*found)->paths.size(), " leftover session director(ies) of an interrupted start or removal; ",
              "run `vo prune` to remove them");
      check.ok = false;
      // Moved out last, after the count has gone into the detail. The member stays unset when
      // there are no directories.
      check.leftovers = std::move((*found)->paths);
    }
  }
}

// A record that cannot be read fails every listing until `vo forget`
// removes it: the failed check names the command for each.
void add_unreadable_remedy(DoctorCheck& check, const RegistryScan& scan) {
  // Adds to the detail only; the caller has already marked the check as failed.
  for (const Uuid& id : scan.unreadable) {
    const std::string sid = id.to_string();
    check.detail += cat("; the record of session ", sid, " cannot be read: `vo forget ", sid,
                        " --force` removes it once no worker of it runs");
  }
}

}  // namespace

nlohmann::json to_json_value(const DoctorCheck& check) { return kDoctorCheck.write<nlohmann::json>(check); }

DoctorCheck path_check(std::string_view name, const std::string& path) {
  const auto st = stat_path(path);
  if (!st) return entry(name, false, cat(path, ": ", st.error().to_string()));
  // Something that exists but is no directory fails with the bare path as its detail, as there is
  // no system error to quote.
  return entry(name, S_ISDIR(st->st_mode), path);
}

DoctorCheck socket_path_check(const Paths& paths) {
  std::string path = paths.socket(Uuid());
  // Strictly shorter, to leave room for the terminating zero, which is the same bound the connect
  // applies: 107 bytes fit in 108, 108 do not.
  const bool fits = path.size() < sizeof(sockaddr_un::sun_path);
  return entry("unix_socket_path", fits, std::move(path));
}

DoctorCheck limits_check(const CgroupLimitProbe& probe) {
  // The outcome follows scope_ok alone. Missing controllers show up under prerequisites but do not
  // change ok by themselves.
  DoctorCheck check =
      entry("cgroup_limits", probe.scope_ok, probe.scope_ok ? probe.detail : cat(probe.detail, kLimitsWarningSuffix));
  // Severity is set in both cases, yet only "warning" keeps a failed entry from failing the
  // report.
  check.severity = probe.scope_ok ? "ok" : "warning";
  check.required = false;
  check.available = probe.scope_ok;
  // nlohmann turns a braced list of pairs that each start with a string into an object, so the
  // nesting gives objects here, while text_list gives arrays.
  check.prerequisites = nlohmann::json{
      {"cgroup_v2", probe.cgroup_v2},
      {"controllers",
       {{"ok", missing_limit_controllers(probe.controllers).empty()},
        {"required", text_list({"cpu", "memory", "pids"})},
        {"available", probe.controllers}}},
      {"delegated_systemd_user_scope",
       {{"ok", probe.scope_ok},
        {"detail", probe.detail},
        {"method", "temporary_scope_via_launch_path"},
        {"verifies", text_list({"trusted_systemd_run_systemctl_sleep", "systemd_user_manager", "delegate_yes",
                                "writable_cgroup_procs"})}}},
  };
  return check;
}

std::vector<DoctorCheck> config_checks(const Paths& paths) {
  auto config = Config::load(paths);
  // A configuration that does not load gives just this one failed entry, as there are no settings
  // to look through.
  if (!config) return {entry("config", false, config.error().to_string())};
  std::vector<DoctorCheck> checks{
      entry("config", true, cat(config->engines.size(), " engines, ", config->profiles.size(), " profiles"))};
  const std::vector<std::string> removed = config->removed_credential_settings();
  if (removed.empty()) return checks;
  // Sessions start all the same; what the settings ask for never arrives.
  std::string detail =
      "provider credential variables are removed from every agent engine's environment, so these settings have no "
      "effect: ";
  for (size_t i = 0; i < removed.size(); ++i) detail += cat(i == 0 ? "" : ", ", removed[i]);
  // Marked not ok but with severity "warning", so it shows as WARN and is counted without failing
  // the report. The reference stays valid because nothing is added to the vector after it.
  DoctorCheck& warning = checks.emplace_back(entry("config_credentials", false, std::move(detail)));
  warning.severity = "warning";
  return checks;
}

DoctorCheck sessions_check(const Paths& paths, const StatusExchange& ask_status) {
  nlohmann::json listed = nlohmann::json::array();
  // One walk of the registry: as list_records, and the unreadable records
  // for the remedy when it fails.
  auto scan = scan_records(paths);
  // Two kinds of failure meet here: the walk itself failed, or it finished with records it could
  // not take. Only the second has a scan to name unreadable records from. The probe is skipped in
  // both, so broken_sessions is an empty array, and the leftovers are still looked for.
  if (!scan || !scan->failures.empty()) {
    const Error why = scan ? scan->first_failure() : scan.error();
    DoctorCheck check = entry("sessions", false, cat("cannot inspect session records: ", why.to_string()));
    if (scan) add_unreadable_remedy(check, *scan);
    check.broken_sessions = std::move(listed);
    add_leftovers(check, paths);
    return check;
  }
  const std::vector<SessionRecord>& records = scan->records;
  for (const BrokenSession& broken : doctor_session_probe(records, ask_status)) listed.push_back(to_json_value(broken));
  // The detail and the outcome both read the list, so they must be worked out before it is moved
  // into the entry below.
  std::string detail = listed.empty() ? cat(records.size(), " session record(s), none broken")
                                      : cat(listed.size(), " broken/stale session(s); run `vo kill SESSION`, ",
                                            "or if safe recovery is refused, `vo forget SESSION --force`");
  DoctorCheck check = entry("sessions", listed.empty(), std::move(detail));
  check.broken_sessions = std::move(listed);
  // Runs last because it appends to the detail and may turn a passing check into a failed one.
  add_leftovers(check, paths);
  return check;
}

nlohmann::json doctor_checks(const Paths& paths, const ProcessRoots& roots) {
  nlohmann::json checks = nlohmann::json::array();
  auto add = [&](const DoctorCheck& check) { checks.push_back(to_json_value(check)); };
  add(entry("linux", true, "linux"));
  add(path_check("runtime_root", paths.runtime_dir));
  add(path_check("state_root", paths.state_dir));
  add(socket_path_check(paths));
  add(limits_check(probe_cgroup_limits(roots)));
  for (const DoctorCheck& check : config_checks(paths)) add(check);
  // The sessions check takes the status exchange as a parameter; the real one is supplied here.
  add(sessions_check(paths, ask_worker_status));
  return checks;
}

DoctorSummary summarize(const nlohmann::json& checks) {
  DoctorSummary summary;
  for (const nlohmann::json& entry : checks) {
    const DoctorCheck check = read_entry(entry);
    const bool warning = check.warning();
    // Adds 1 for a warning and 0 otherwise. With one failed limits entry and all else ok, the
    // summary is ok with 1 warning.
    summary.warnings += warning;
    if (!warning && !check.ok) summary.ok = false;
  }
  return summary;
}

nlohmann::json doctor_document(const nlohmann::json& checks) {
  const DoctorSummary summary = summarize(checks);
  return {{"checks", checks}, {"ok", summary.ok}, {"warnings", summary.warnings}};
}

std::string doctor_text(const nlohmann::json& checks) {
  std::string out;
  for (const nlohmann::json& entry : checks) {
    const DoctorCheck check = read_entry(entry);
    // The warning is tested first, as a warning entry is normally not ok and would otherwise show
    // as FAIL.
    const char* status = check.warning() ? "WARN" : check.ok ? "OK" : "FAIL";
    out += pad_right(status, 5) + " " + pad_right(check.name, 20) + " " + check.detail + "\n";
  }
  return out;
}

}  // namespace vorsa
