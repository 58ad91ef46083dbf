/*
 * Attaches to the live session this directory already has under the chosen tag, or else starts one
 * and attaches to that. Only the tag and directory decide reuse; the chosen engine, profile and
 * command matter just for a new start, which cmd_start carries out.
 */
#include "lib/config/config.hpp"
#include "lib/session/registry.hpp"
#include "vo/attach/attach_client.hpp"
#include "vo/commands/commands.hpp"
#include "vo/start_choices.hpp"

namespace vorsa {

namespace {

Status cmd_quick_launch(const Invocation& inv, const QuickLaunchArgs& args) {
  const std::string workspace = TRY(canonical_workspace("."));
  const Config config = TRY(Config::load(inv.paths));
  QuickLaunchChoice choice = quick_launch_choice(config, args.rest);

  // A live session of this directory with that tag is attached to as it
  // is, whatever it runs.
  const std::vector<SessionRecord> records = TRY(list_records(inv.paths));
  if (const SessionRecord* held = newest_holding(records, workspace, choice.tag)) {
    // The recorded phase alone is not enough: a worker killed outright leaves its record live, so
    // such a session falls through to a new start.
    if (phase_is_live(held->phase) && held->worker_alive()) return attach(inv.paths, *held, std::nullopt);
  }

  StartArgs start;
  start.tag = std::move(choice.tag);
  start.engine = std::move(choice.engine);
  start.profile = std::move(choice.profile);
  start.command = std::move(choice.command);
  start.attach = true;
  // cmd_start refuses JSON output together with attach, so it gets a copy with the flag cleared.
  Invocation plain = inv;
  plain.json = false;
  return cmd_start(plain, start);
}

}  // namespace

Command<QuickLaunchArgs> quick_launch_command() {
  return {{.name = "quick-launch",
           .about = "`vo - [engine [tag]] [command...]`, rewritten into this by main() before argument parsing -- "
                    "not a name a user types directly",
           .hidden = true},
          {arg::text(&QuickLaunchArgs::rest, {.value_name = "REST"})},
          cmd_quick_launch};
}

}  // namespace vorsa
