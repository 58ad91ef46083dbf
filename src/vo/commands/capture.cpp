#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) {
  return CommandArgs{CaptureArgs{fill_target(m), TRY(m.optional_u64("bytes")), m.optional_text("output"),
                                 m.flag("screen"), m.flag("plain")}};
}

Status cmd_capture(const Invocation&, const CaptureArgs&) { return not_available_yet("capture"); }

}  // namespace

CommandRow capture_command() {
  return {CommandId::capture,
          {.name = "capture",
           .about = "Print a session's captured output/scrollback",
           .args = concat_args(
               {target_args(),
                {
                    {.id = "bytes", .long_name = "bytes", .value_name = "BYTES", .kind = ValueKind::size},
                    {.id = "output", .long_name = "output", .short_name = 'o', .value_name = "OUTPUT", .kind = ValueKind::path},
                    {.id = "screen",
                     .long_name = "screen",
                     .help = "Capture the rendered current screen (docs/terminal-state-design.md section 8) instead of "
                             "raw history bytes -- a \"richer Zembrel preview\" of what the session's screen actually "
                             "looks like right now, for a few hundred to a few thousand bytes, rather than an "
                             "arbitrary tail of the byte stream. Ignores --bytes"},
                    {.id = "plain",
                     .long_name = "plain",
                     .requires_id = "screen",
                     .help = "With --screen, emit plain text (`ScreenTracker::contents()`) instead of the paintable "
                             "escape-sequence form"},
                }})},
          fill,
          run_with<CaptureArgs, cmd_capture>};
}

}  // namespace vorsa
