#include <nlohmann/json.hpp>

#include "api/end/session_prune.hpp"
#include "api/leftovers/session_leftovers.hpp"
#include "lib/base/utf8.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

Status cmd_prune(const Invocation& inv, const std::monostate&) {
  const PruneReport pruned = TRY(prune_sessions(inv.paths, inv.roots));
  const std::vector<std::string>& removed = pruned.removed;
  if (inv.json) {
    print_json_document(nlohmann::json{{"removed", removed}, {"retained_count", pruned.retained}});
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
