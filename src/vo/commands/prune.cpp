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
  // Each failure on its own line, the last one the command's: a kept
  // session fails the prune as it fails `vo kill`.
  std::vector<Error> failures = pruned.kept;
  if (!leftovers.failures.empty()) failures.push_back(Error::composite(leftovers.failures));
  if (failures.empty()) return ok();
  for (size_t i = 0; i + 1 < failures.size(); ++i) print_notice(failures[i].to_string());
  return failures.back();
}

}  // namespace

Command<std::monostate> prune_command() {
  return {{.name = "prune", .about = "Remove dead, unreclaimable session records and their durable history"},
          {},
          cmd_prune};
}

}  // namespace vorsa
