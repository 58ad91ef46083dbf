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
  const bool proven_empty = TRY(forget_session(inv.paths, inv.roots, record));
  if (proven_empty) {
    print_notice(cat("forgot session ", id, " without signalling any process (containment was proven empty)"));
  } else {
    print_notice(cat("forgot session ", id,
                     " without signalling any process; containment was not proven empty, so workload processes may "
                     "survive"));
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
