#include "vo/attach/attach_client.hpp"
#include "vo/commands/commands.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill_quick_attach_args(const Matches& m) {
  return CommandArgs{QuickAttachArgs{TRY(m.u64("workspace_index")), m.optional_text("session")}};
}

// `vo <workspace#> [session#|tag]`: the numbering of `vo list`, then the
// attach client with its default replay.
Status cmd_quick_attach(const Invocation& inv, const QuickAttachArgs& args) {
  const SessionRecord record = TRY(resolve_quick_index(inv.paths, args.workspace_index, args.session));
  return attach(inv.paths, record, std::nullopt);
}

}  // namespace

CommandRow quick_attach_command() {
  return {CommandId::quick_attach,
          {.name = "quick-attach",
           .about = "`vo <workspace-index> [session-index-or-tag]`, rewritten into this by main() before argument "
                    "parsing -- not a name a user types directly",
           .hidden = true,
           .args =
               {
                   {.id = "workspace_index",
                    .value_name = "WORKSPACE_INDEX",
                    .kind = ValueKind::size,
                    .required = true,
                    .help = "1-based index into the workspaces as shown by `vo list` (alphabetical)"},
                   {.id = "session",
                    .value_name = "SESSION",
                    .kind = ValueKind::text,
                    .help = "1-based index into that workspace's sessions (list order), or a literal tag. Defaults to "
                            "that workspace's first session"},
               }},
          fill_quick_attach_args,
          run_with<QuickAttachArgs, cmd_quick_attach>};
}

}  // namespace vorsa
