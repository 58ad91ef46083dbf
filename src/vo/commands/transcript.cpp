#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) {
  TranscriptArgs a;
  a.target = fill_target(m);
  a.last = TRY(m.optional_u64("last"));
  a.kind = m.optional_text("kind");
  a.after = TRY(m.optional_u64("after"));
  a.before = TRY(m.optional_u64("before"));
  a.follow = m.flag("follow");
  a.max_line_bytes = TRY(m.optional_u64("max_line_bytes"));
  return CommandArgs{std::move(a)};
}

Status cmd_transcript(const Invocation&, const TranscriptArgs&) { return not_available_yet("transcript"); }

}  // namespace

CommandRow transcript_command() {
  return {
      CommandId::transcript,
      {.name = "transcript",
       .about = "Read/follow a session's conversation transcript",
       .args = concat_args(
           {target_args(),
            {
                {.id = "last",
                 .long_name = "last",
                 .value_name = "N",
                 .kind = ValueKind::size,
                 .help = "Only the last N events after `--kind` / `--after` / `--before` filtering. Zembrel's initial "
                         "conversation pane is `--last 50` (or `--last 5` for a compact peek)"},
                {.id = "kind",
                 .long_name = "kind",
                 .value_name = "KIND",
                 .kind = ValueKind::text,
                 .help = "Filter to one UnifiedEvent kind (message, tool_call, tool_result, error, usage) before "
                         "applying --last/--after/--before"},
                {.id = "after",
                 .long_name = "after",
                 .value_name = "SEQ",
                 .kind = ValueKind::u64,
                 .help = "Events with sequence > N. Catch-up / follow-resume cursor: Zembrel stores the last sequence "
                         "it rendered and asks for everything after"},
                {.id = "before",
                 .long_name = "before",
                 .value_name = "SEQ",
                 .kind = ValueKind::u64,
                 .help = "Events with sequence < N. Older page: combine with `--last` to walk backward (`--before 12 "
                         "--last 20`)"},
                {.id = "follow",
                 .long_name = "follow",
                 .help = "After emitting the current page, keep watching the native log and print new events as the "
                         "agent writes them (`tail -f` of parsed UnifiedEvent JSONL). Implies a long-lived stdout "
                         "stream; Ctrl-C to stop. Combine with `--after` / `--last` for the initial page"},
                {.id = "max_line_bytes",
                 .long_name = "max-line-bytes",
                 .value_name = "N",
                 .kind = ValueKind::size,
                 .help = "Replace any native JSONL line longer than N bytes with a truncation marker before parsing, "
                         "so one huge tool_result cannot balloon the read (Zembrel `agent-log --max-line-bytes`)"},
            }})},
      fill,
      run_with<TranscriptArgs, cmd_transcript>};
}

}  // namespace vorsa
