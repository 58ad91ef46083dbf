#include <nlohmann/json.hpp>

#include "api/session_removal.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/pidfd.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// How a listed session is pruned: not at all while anything of it may
// still run (its workload, its worker); at once when it is finished and
// its containment proven empty; and when nobody will end it any more (its
// worker is gone, or its containment was never proven empty), only once it
// is proven, under the locks, that no process of it is left.
enum class Prune { keep, remove, remove_if_abandoned };

Prune judge(const SessionRecord& r) {
  if (r.workload_pid && process_alive(*r.workload_pid)) return Prune::keep;
  if (r.worker_alive()) return Prune::keep;
  if (phase_is_finished(r.phase) && containment_proven_empty(r)) return Prune::remove;
  return Prune::remove_if_abandoned;
}

// Whether the session is gone once pruned.
Result<bool> prune_one(const Invocation& inv, const SessionRecord& r) {
  switch (judge(r)) {
    case Prune::keep:
      return false;
    case Prune::remove:
      TRY(remove_session_state(inv.paths, r.id).context(remove_stale_session_label(r.id)));
      return true;
    case Prune::remove_if_abandoned:
      break;
  }
  const AbandonedRemoval removal =
      TRY(remove_abandoned_session(inv.paths, inv.roots, r.id).context(remove_stale_session_label(r.id)));
  return removal.outcome != AbandonedRemoval::Outcome::kept;
}

Status cmd_prune(const Invocation& inv, const std::monostate&) {
  const std::vector<SessionRecord> records = TRY(list_records(inv.paths));
  std::vector<std::string> removed;
  for (const SessionRecord& r : records) {
    if (TRY(prune_one(inv, r))) {
      removed.push_back(r.id.to_string());
      continue;
    }
    // Writers killed mid-write may have left temporary files in a kept
    // session's directories (a removed session's go with them).
    remove_stale_session_temporaries(inv.paths, r.id);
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
