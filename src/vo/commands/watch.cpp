/*
 * Checks the arguments of the watch command and hands over to watch::run, which does the
 * streaming. The output format has to be asked for by flag, and a workspace filter is made
 * canonical before the stream starts, so both kinds of bad input fail before any event is written.
 */
#include "watch/watch.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/paths.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

// Streams until listing the records or writing an event fails; that
// failure is the command's.
Status cmd_watch(const Invocation& inv, const WatchArgs& args) {
  if (!args.jsonl) {
    return Error("vo watch currently requires --jsonl (no other output format is implemented yet)",
                 ErrorKind::invalid_input);
  }
  std::optional<std::string> workspace;
  // Without --workspace the optional stays empty and is passed on that way. A path that cannot be
  // made canonical ends the command, with the path as typed named in the error.
  if (args.workspace) {
    workspace =
        TRY(canonical_workspace(*args.workspace).context(cat("resolve workspace ", lossy_utf8(*args.workspace))));
  }
  return watch::run(inv.paths, args.all, workspace);
}

}  // namespace

Command<WatchArgs> watch_command() {
  return {
      {.name = "watch", .about = "Stream session lifecycle events"},
      {
          arg::flag(&WatchArgs::jsonl,
                    {.long_name = "jsonl",
                     .help = "Currently the only supported output mode -- required explicitly rather than "
                             "defaulted so a bare `vo watch` fails loudly instead of silently assuming a format "
                             "that isn't implemented"}),
          arg::flag(&WatchArgs::all, {.long_name = "all",
                                      .help = "Also watch shell (non-agent) sessions. Default is agent-only (engine != "
                                              "\"shell\"), an explicit scope decision -- see src/watch"}),
          arg::path(&WatchArgs::workspace, {.long_name = "workspace", .value_name = "PATH"}),
      },
      cmd_watch};
}

}  // namespace vorsa
