/*
 * Resolves a launch as far as a preview and prints it, starting nothing. With --json the preview
 * is first turned into a document, a step that can fail; the text form has no such error path.
 * Both forms come from the same LaunchPreview, so they describe the same resolution.
 */
#include "lib/base/json.hpp"
#include "lib/config/launch_preview.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

Status cmd_launch_spec(const Invocation& inv, const LaunchArgs& args) {
  LaunchPreview preview = TRY(build_launch_preview(inv.paths, {.engine = args.engine,
                                                               .profile = args.profile,
                                                               .cwd = args.cwd,
                                                               .no_skip_permissions = args.no_skip_permissions}));
  if (inv.json) {
    // The conversion runs before printing, so its failure leaves no partial document on standard
    // output.
    print_json_document(TRY(launch_preview_json(preview)));
  } else {
    print_out(launch_preview_text(preview));
  }
  return ok();
}

}  // namespace

Command<LaunchArgs> launch_spec_command() {
  return {{.name = "launch-spec",
           .about = "Resolve engine/profile/env for a launch and print it (no session created) -- internal "
                    "integration point for zembrel's launcher shim, not meant for interactive use, so hidden from "
                    "`vo --help`",
           .hidden = true},
          launch_args(),
          cmd_launch_spec};
}

}  // namespace vorsa
