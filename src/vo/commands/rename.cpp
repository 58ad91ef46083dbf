#include <nlohmann/json.hpp>

#include "api/read/unreachable_worker.hpp"
#include "lib/protocol/control_client.hpp"
#include "lib/protocol/worker_reach.hpp"
#include "lib/session/registry.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// Only the live worker changes its record: it checks the new pair under
// registry.lock against every other record. A session whose worker is gone
// is named as such, not met with a failed connect, and so is one that ended
// or was removed while it was being renamed.
Status cmd_rename(const Invocation& inv, const RenameArgs& args) {
  const SessionRecord record = TRY(resolve_record(inv.paths, args.selector, std::nullopt, std::nullopt));
  if (auto reachable = check_worker_reachable(record); !reachable) {
    return explain_unreachable(inv.paths, record, std::move(reachable).error());
  }
  const std::string workspace = TRY(canonical_workspace(args.workspace ? *args.workspace : record.workspace));
  const std::string tag = args.tag ? *args.tag : record.tag;
  TRY(validate_tag(tag));
  auto answered = rpc(record, op::Rename{workspace, tag});
  if (!answered) return explain_unreachable(inv.paths, record, std::move(answered).error());
  const SessionRecord& renamed = *answered;
  if (inv.json) {
    print_json_document(TRY(to_json_value(renamed)));
  } else {
    print_out(visible_controls(renamed.selector(), LineBreaks::shown) + "\n");
  }
  return ok();
}

}  // namespace

Command<RenameArgs> rename_command() {
  return {{.name = "rename", .about = "Change a session's tag"},
          {
              arg::text(&RenameArgs::selector, {.value_name = "SESSION", .required = true}),
              arg::path(&RenameArgs::workspace, {.long_name = "workspace", .value_name = "PATH"}),
              arg::text(&RenameArgs::tag, {.long_name = "tag", .value_name = "TAG"}),
          },
          cmd_rename};
}

}  // namespace vorsa
