#include <nlohmann/json.hpp>

#include "api/session_removal.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

Status cmd_forget(const Invocation& inv, const ForgetArgs& args) {
  const SessionRecord record = TRY(resolve(inv.paths, args.target));
  const std::string id = record.id.to_string();
  const Forgotten forgotten = TRY(forget_session(inv.paths, inv.roots, record));
  bool proven_empty = false;
  switch (forgotten.proof) {
    case Forgotten::Proof::removed_meanwhile:
      // Whatever removed it judged its processes; the record as resolved
      // is all that is known here.
      proven_empty = containment_proven_empty(record);
      print_notice(cat("session ", id, " was removed meanwhile; nothing was left to forget"));
      break;
    case Forgotten::Proof::containment:
      proven_empty = true;
      print_notice(cat("forgot session ", id, " without signalling any process (containment was proven empty)"));
      break;
    case Forgotten::Proof::checked:
      proven_empty = true;
      print_notice(cat("forgot session ", id, " without signalling any process (", forgotten.checked, ")"));
      break;
    case Forgotten::Proof::none:
      print_notice(cat("forgot session ", id,
                       " without signalling any process; containment was not proven empty, so workload processes "
                       "may survive"));
      break;
  }
  if (inv.json) {
    print_json_document(nlohmann::json{{"containment_proven_empty", proven_empty},
                                       {"forgotten", true},
                                       {"id", id},
                                       {"signalled", false},
                                       {"workload_may_survive", !proven_empty}});
  } else {
    print_out(cat("forgotten ", id, "\n"));
  }
  return ok();
}

}  // namespace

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
