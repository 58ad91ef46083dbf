#include "watch/watch.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/paths.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill_watch_args(const Matches& m) {
  return CommandArgs{WatchArgs{m.flag("jsonl"), m.flag("all"), m.optional_text("workspace")}};
}

// Streams until listing the records or writing an event fails; that
// failure is the command's.
Status cmd_watch(const Invocation& inv, const WatchArgs& args) {
  if (!args.jsonl) {
    return Error("vo watch currently requires --jsonl (no other output format is implemented yet)",
                 ErrorKind::invalid_input);
  }
  std::optional<std::string> workspace;
  if (args.workspace) {
    workspace =
        TRY(canonical_workspace(*args.workspace).context(cat("resolve workspace ", lossy_utf8(*args.workspace))));
  }
  return watch::run(inv.paths, args.all, workspace);
}

}  // namespace

CommandRow watch_command() {
  return {CommandId::watch,
          {.name = "watch",
           .about = "Stream session lifecycle events",
           .args =
               {
                   {.id = "jsonl",
                    .long_name = "jsonl",
                    .help = "Currently the only supported output mode -- required explicitly rather than defaulted so "
                            "a bare `vo watch` fails loudly instead of silently assuming a format that isn't "
                            "implemented"},
                   {.id = "all",
                    .long_name = "all",
                    .help = "Also watch shell (non-agent) sessions. Default is agent-only (engine != \"shell\"), an "
                            "explicit scope decision -- see src/watch"},
                   {.id = "workspace", .long_name = "workspace", .value_name = "PATH", .kind = ValueKind::path},
               }},
          fill_watch_args,
          run_with<WatchArgs, cmd_watch>};
}

}  // namespace vorsa
