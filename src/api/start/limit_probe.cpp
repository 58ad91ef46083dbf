/*
 * Finds out whether limits can be applied by trying it: it reads the cgroup identity, then the
 * root's controllers, and only then creates, checks and removes a real scope. The first failure
 * ends the probe and becomes its detail, while the findings of earlier steps stay in the result.
 * The scope steps return errors with context added, which the outermost function turns into text.
 */
#include "api/start/limit_probe.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "lib/base/ascii.hpp"
#include "lib/base/uuid.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

constexpr const char* kLimitControllers[] = {"cpu", "memory", "pids"};

// The controllers file of the cgroup-v2 root the containment code uses.
std::string root_controllers_file(const ProcessRoots& roots) { return cat(roots.cgroup_root, "/cgroup.controllers"); }

Status scope_takes_limits(const Cgroup& scope) {
  // Held only until this function returns, so the descriptor is closed before the caller removes
  // the scope.
  UniqueFd procs = TRY(scope.open_procs());
  for (const char* name : {"memory.max", "pids.max", "cpu.max"}) {
    const std::string file = cat(scope.path(), "/", name);
    if (!is_regular_file(file)) {
      return Error(cat("delegated scope is missing ", file), ErrorKind::not_found);
    }
  }
  return ok();  // cgroup.procs is closed here
}

}  // namespace

std::vector<std::string> missing_limit_controllers(const std::vector<std::string>& available) {
  std::vector<std::string> missing;
  for (const char* name : kLimitControllers) {
    // Whole names are compared: with "cpuset" and "memory" available, "cpu" and "pids" are still
    // missing.
    if (std::find(available.begin(), available.end(), name) == available.end()) missing.emplace_back(name);
  }
  return missing;
}

Status check_and_remove_scope(const Cgroup& scope) {
  // The outcome is kept rather than returned at once, because an early return would skip the
  // removal.
  Status checked = scope_takes_limits(scope);
  scope.cleanup();
  return checked;
}

Status probe_delegated_scope(const ProcessRoots& roots) {
  auto scope = Cgroup::create(roots, Uuid::new_v4(), kLimitProbeLimits);
  if (!scope) return std::move(scope).error().context("delegated systemd --user scope probe failed");
  // A success that carries no cgroup counts as a failure, since nothing would have been tested.
  if (!*scope) return Error("limit probe unexpectedly created no cgroup");
  return check_and_remove_scope(**scope).context("delegated scope validation failed");
}

CgroupLimitProbe probe_cgroup_limits(const ProcessRoots& roots) {
  CgroupLimitProbe probe;
  if (auto identity = current_cgroup_identity(roots); !identity) {
    probe.detail = cat("cgroup v2 unavailable: ", identity.error().to_string());
    return probe;
  }
  probe.cgroup_v2 = true;
  const std::string file = root_controllers_file(roots);
  auto text = read_text_file(file);
  if (!text) {
    probe.detail = cat("cannot read ", file, ": ", text.error().to_string());
    return probe;
  }
  // Filled before the check below, so a probe that fails for an absent controller still lists
  // those present; an empty file leaves all three missing.
  for (auto word : split_ascii_whitespace(*text)) probe.controllers.emplace_back(word);
  if (auto missing = missing_limit_controllers(probe.controllers); !missing.empty()) {
    probe.detail = cat("cgroup v2 is mounted but required controller(s) are absent: ", join(missing, ", "));
    return probe;
  }
  if (auto scope = probe_delegated_scope(roots); !scope) {
    probe.detail = scope.error().to_string();
    return probe;
  }
  probe.scope_ok = true;
  probe.detail = "verified a temporary delegated systemd --user scope with memory, pids, and cpu controls";
  return probe;
}

}  // namespace vorsa
