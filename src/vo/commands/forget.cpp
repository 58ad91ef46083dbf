/*
 * Removes a session's records through one of two paths. A target that resolves goes to
 * forget_session; when resolution fails, a full id whose record is unreadable goes to
 * forget_unreadable_session, and otherwise the resolution error is returned. Both paths give a
 * Forgotten, whose proof selects the notice and whose proven_empty fills the JSON result.
 */
#include <nlohmann/json.hpp>

#include "api/end/session_removal.hpp"
#include "lib/base/ascii.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/proc.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// The session named in full by `target` whose record cannot be read: a
// corrupt record fails every listing, and so every resolution, and only
// its full id still names it. A record of a session started with another
// runtime directory is readable but out of reach: its worker's locks are
// there, so it is never forgotten from here.
std::optional<Uuid> unreadable_target(const Paths& paths, const TargetArgs& target) {
  // A workspace or tag filter would have to be checked against the record, which cannot be read
  // here, so only a bare selector qualifies.
  if (!target.selector || target.workspace || target.tag) return std::nullopt;
  auto id = Uuid::parse(*target.selector);
  // Comparing with the canonical text rejects any other spelling the parser may take; only letter
  // case may differ.
  if (!id || id->to_string() != ascii_lower(*target.selector)) return std::nullopt;
  // A raw record that reads but belongs to another runtime root ends the search here, before a
  // failure of read_session_record can count as unreadable.
  if (auto raw = read_record(paths.record(*id)); raw && other_runtime_root(paths, *id, *raw)) return std::nullopt;
  auto record = read_session_record(paths, *id);
  // A record that reads needs no fallback, and a missing one leaves nothing to forget, so in both
  // cases the original resolution error stands.
  if (record || error_is_not_found(record.error())) return std::nullopt;
  return *id;
}

Status cmd_forget(const Invocation& inv, const ForgetArgs& args) {
  auto resolved = resolve(inv.paths, args.target);
  std::optional<Uuid> unreadable;
  if (!resolved) {
    unreadable = unreadable_target(inv.paths, args.target);
    if (!unreadable) return std::move(resolved).error();
  }
  // When unreadable is empty, resolved holds a record, since the failed case has already returned;
  // this makes the dereference valid.
  const Forgotten forgotten = TRY(unreadable ? forget_unreadable_session(inv.paths, inv.roots, *unreadable)
                                             : forget_session(inv.paths, inv.roots, *resolved));
  const std::string id = unreadable ? unreadable->to_string() : resolved->id.to_string();
  switch (forgotten.proof) {
    case Forgotten::Proof::removed_meanwhile:
      // Whatever removed it judged its processes.
      print_notice(cat("session ", id, " was removed meanwhile; nothing was left to forget"));
      break;
    case Forgotten::Proof::containment:
      print_notice(cat("forgot session ", id, " without signalling any process (containment was proven empty)"));
      break;
    case Forgotten::Proof::checked:
      print_notice(cat("forgot session ", id, " without signalling any process (", forgotten.checked, ")"));
      break;
    case Forgotten::Proof::none:
      print_notice(cat("forgot session ", id,
                       " without signalling any process; containment was not proven empty, so workload processes "
                       "may survive"));
      break;
    case Forgotten::Proof::unreadable:
      print_notice(cat("forgot session ", id,
                       " without signalling any process; its record could not be read, so workload processes may "
                       "survive"));
      break;
  }
  if (inv.json) {
    // The session is reported as forgotten for each proof, also when something else removed it
    // first; workload_may_survive is just the negation of proven_empty.
    print_json_document(nlohmann::json{{"containment_proven_empty", forgotten.proven_empty},
                                       {"forgotten", true},
                                       {"id", id},
                                       {"signalled", false},
                                       {"workload_may_survive", !forgotten.proven_empty}});
  } else {
    print_out(cat("forgotten ", id, "\n"));
  }
  return ok();
}

}  // namespace

// The parser insists on --force, so the handler does not read it.
Command<ForgetArgs> forget_command() {
  return {{.name = "forget", .about = "Forget a dead session's records without claiming its workloads stopped"},
          arg::concat({arg::nested(&ForgetArgs::target, target_args()),
                       {arg::flag(&ForgetArgs::force,
                                  {.long_name = "force",
                                   .required = true,
                                   .help = "Acknowledge that uncontained workload processes may survive"})}}),
          cmd_forget};
}

}  // namespace vorsa
