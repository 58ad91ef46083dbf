/*
 * Runs the transcript command, from choosing a session to printing its events. The session is
 * either the one the command runs in or the one its target names, and its id gives the path of a
 * binding file. That path and the session record resolve to a transcript path, which
 * run_transcript reads with the filter built from the arguments. A callback goes along with them
 * so that the reader can ask for the path again while it runs.
 */
#include "agent_events/transcript.hpp"
#include "agent_events/transcript_locator.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/calling_session.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// Without any selector, the session this command runs in (an agent asking
// for its own transcript); otherwise the session the target names.
Result<SessionRecord> transcript_session(const Paths& paths, const TargetArgs& target) {
  // One of the three selectors is enough to skip the calling session. With only a tag given, for
  // example, the target goes straight to resolve, even when the command runs inside a session.
  if (!target.selector && !target.workspace && !target.tag) {
    // A failed lookup ends the command here through TRY. Only an empty answer, meaning no calling
    // session, falls through to resolve with the empty target.
    if (auto own = TRY(calling_session(paths))) return std::move(*own);
  }
  return resolve(paths, target);
}

Status cmd_transcript(const Invocation& inv, const TranscriptArgs& args) {
  const SessionRecord session = TRY(transcript_session(inv.paths, args.target));
  // The binding path depends only on the session id, so it is worked out once and serves both the
  // first resolve and every later rebind.
  const std::string binding = transcript_binding_path(inv.paths, session.id);
  const TranscriptBind bind = TRY(resolve_transcript(inv.paths, session, binding));
  // The header is for a plain one-shot read. With --json or --follow it is left out, as a text
  // line would break a stream that is read as JSON lines.
  if (!inv.json && !args.follow) {
    print_text(cat("transcript: ", bind.path, " (engine ", session.engine, ")\n"));
  }
  TranscriptFilter filter{.last = args.last,
                          .after = args.after,
                          .before = args.before,
                          .max_line_bytes = args.max_line_bytes,
                          .kind = args.kind,
                          .follow = args.follow};
  // Resolves again from the same session record and binding, so a changed transcript path can be
  // picked up. A failure becomes an empty optional and its error text is dropped, unlike the first
  // resolve above, whose failure ends the command. The lambda captures by reference, so it must
  // not be kept beyond this call.
  auto rebind = [&]() -> std::optional<std::string> {
    auto now = resolve_transcript(inv.paths, session, binding);
    return now ? std::optional(std::move(now->path)) : std::nullopt;
  };
  return run_transcript(session, bind.path, filter, inv.json, stdout, rebind);
}

}  // namespace

Command<TranscriptArgs> transcript_command() {
  // The target's own arguments are nested into TranscriptArgs::target and joined with the
  // transcript options, so both sets are parsed as one list and transcript_session finds the
  // selectors in args.target.
  return {
      {.name = "transcript", .about = "Read/follow a session's conversation transcript"},
      arg::concat(
          {arg::nested(&TranscriptArgs::target, target_args()),
           {
               arg::size(&TranscriptArgs::last,
                         {.long_name = "last",
                          .value_name = "N",
                          .help = "Only the last N events after `--kind` / `--after` / `--before` filtering. Zembrel's "
                                  "initial conversation pane is `--last 50` (or `--last 5` for a compact peek)"}),
               arg::text(&TranscriptArgs::kind,
                         {.long_name = "kind",
                          .value_name = "KIND",
                          .help = "Filter to one UnifiedEvent kind (message, tool_call, tool_result, error, usage) "
                                  "before applying --last/--after/--before"}),
               arg::u64(&TranscriptArgs::after,
                        {.long_name = "after",
                         .value_name = "SEQ",
                         .help = "Events with sequence > N. Catch-up / follow-resume cursor: Zembrel stores the last "
                                 "sequence it rendered and asks for everything after"}),
               arg::u64(&TranscriptArgs::before,
                        {.long_name = "before",
                         .value_name = "SEQ",
                         .help = "Events with sequence < N. Older page: combine with `--last` to walk backward "
                                 "(`--before 12 --last 20`)"}),
               arg::flag(&TranscriptArgs::follow,
                         {.long_name = "follow",
                          .help = "After emitting the current page, keep watching the native log and print new events "
                                  "as the agent writes them (`tail -f` of parsed UnifiedEvent JSONL). Implies a "
                                  "long-lived stdout stream; Ctrl-C to stop. Combine with `--after` / `--last` for "
                                  "the initial page"}),
               arg::size(&TranscriptArgs::max_line_bytes,
                         {.long_name = "max-line-bytes",
                          .value_name = "N",
                          .help = "Replace any native JSONL line longer than N bytes with a truncation marker before "
                                  "parsing, so one huge tool_result cannot balloon the read (Zembrel `agent-log "
                                  "--max-line-bytes`)"}),
           }}),
      cmd_transcript};
}

}  // namespace vorsa
