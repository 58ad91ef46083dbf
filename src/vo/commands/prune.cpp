#include <nlohmann/json.hpp>

#include "api/session_removal.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/pidfd.hpp"
#include "vo/commands/commands.hpp"
#include "vo/failure_labels.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// A session is kept while anything of it may still run: its workload, its
// worker, or a containment that was never proven empty.
bool retained(const SessionRecord& r) {
  if (r.workload_pid && process_alive(*r.workload_pid)) return true;
  if (!r.worker_finished()) return true;
  return !containment_proven_empty(r);
}

Status cmd_prune(const Invocation& inv, const std::monostate&) {
  const std::vector<SessionRecord> records = TRY(list_records(inv.paths));
  std::vector<std::string> removed;
  for (const SessionRecord& r : records) {
    if (retained(r)) {
      // Writers killed mid-write may have left temporary files in a kept
      // session's directories (a removed session's go with them).
      remove_stale_session_temporaries(inv.paths, r.id);
      continue;
    }
    TRY(remove_session_state(inv.paths, r.id).context(remove_stale_session_label(r.id)));
    removed.push_back(r.id.to_string());
  }
  if (inv.json) {
    print_json_document(nlohmann::json{{"removed", removed}, {"retained_count", records.size() - removed.size()}});
  } else if (removed.empty()) {
    print_out("no dead sessions to prune\n");
  } else {
    std::string out;
    for (const std::string& id : removed) out += cat("removed ", id, "\n");
    print_out(cat(out, "removed ", removed.size(), " session(s)\n"));
  }

  // What interrupted starts and removals left, which no listing shows.
  const LeftoverRemoval leftovers = TRY(remove_leftovers(inv.paths));
  for (const std::string& path : leftovers.removed) {
    print_notice(cat("removed leftover ", lossy_utf8(path), " of an interrupted start or removal"));
  }
  if (leftovers.failures.size() == 1) return leftovers.failures.front();
  if (!leftovers.failures.empty()) return Error::composite(leftovers.failures);
  return ok();
}

}  // namespace

Command<std::monostate> prune_command() {
  return {{.name = "prune", .about = "Remove dead, unreclaimable session records and their durable history"},
          {},
          cmd_prune};
}

}  // namespace vorsa
