/*
 * Attaches the terminal to a session picked by its position in the listing. The handler resolves
 * the workspace number and the optional session word to one record, then hands that record to the
 * attach client, whose status becomes the command's own.
 */
#include "vo/attach/attach_client.hpp"
#include "vo/commands/commands.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// `vo <workspace#> [session#|tag]`: the numbering of `vo list`, then the
// attach client with its default replay.
Status cmd_quick_attach(const Invocation& inv, const QuickAttachArgs& args) {
  // A failed lookup returns here, before the attach begins. The session word stays text because it
  // may be an index or a tag: `vo 2 1` arrives as workspace_index 2 and session "1".
  const SessionRecord record = TRY(resolve_quick_index(inv.paths, args.workspace_index, args.session));
  return attach(inv.paths, record, std::nullopt);
}

}  // namespace

Command<QuickAttachArgs> quick_attach_command() {
  return {{.name = "quick-attach",
           .about = "`vo <workspace-index> [session-index-or-tag]`, rewritten into this by main() before argument "
                    "parsing -- not a name a user types directly",
           .hidden = true},
          {
              arg::size(&QuickAttachArgs::workspace_index,
                        {.value_name = "WORKSPACE_INDEX",
                         .required = true,
                         .help = "1-based index into the workspaces as shown by `vo list` (alphabetical)"}),
              arg::text(&QuickAttachArgs::session,
                        {.value_name = "SESSION",
                         .help = "1-based index into that workspace's sessions (list order), or a literal tag. "
                                 "Defaults to that workspace's first session"}),
          },
          cmd_quick_attach};
}

}  // namespace vorsa
