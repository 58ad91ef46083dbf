#include <tuple>

#include "api/read/ended_session.hpp"
#include "api/start/start_session.hpp"
#include "lib/base/json.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/signals.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/attach/attach_client.hpp"
#include "vo/attach/attach_signals.hpp"
#include "vo/command_words.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"
#include "vo/start_choices.hpp"

namespace vorsa {

namespace {

// The start the arguments ask for.
Result<StartRequest> start_request(const StartArgs& args) {
  auto env = TRY(parse_env(args.env));
  auto command = TRY(command_words_to_text(args.command));
  StartRequest request{.workspace = args.workspace,
                       .tag = args.tag,
                       .command = std::move(command),
                       .engine = args.engine,
                       .profile = args.profile,
                       .cwd = args.cwd,
                       .env = std::move(env),
                       .memory = args.memory,
                       .pids = args.pids,
                       .cpu_quota_us = args.cpu_quota_us,
                       .cpu_period_us = args.cpu_period_us,
                       .history_bytes = args.history_bytes,
                       .startup_timeout_ms = args.startup_timeout_ms,
                       .no_skip_permissions = args.no_skip_permissions};
  if (args.attach) {
    // The worker opens the workload's terminal at the size the attach
    // client will show, so the workload never starts at a stale size.
    if (auto size = stdin_terminal_size())
      std::tie(request.rows, request.cols) = attach_content_size(size->first, size->second);
  }
  return request;
}

// The attach to a session this start began, told by how the session
// ended when it has: an agent that fails at once ends before, or as soon
// as, it is attached, and the terminal's reset takes its words off the
// screen. A session that ended with a failure, or before the attach could
// take it, is reported as ended, with what it wrote last; one that exited
// cleanly while attached, or still runs, leaves the attach's result as it
// is.
Status unless_ended_at_attach(const Paths& paths, const SessionRecord& started, Status attached) {
  auto now = read_session_record(paths, started.id);
  if (!now || !phase_is_finished(now->phase)) return attached;
  const bool clean = now->phase == Phase::exited && now->exit && now->exit->code == 0;
  if (attached && clean) return attached;
  return Error(describe_ended_session(paths, *now));
}

}  // namespace

Status cmd_start(const Invocation& inv, const StartArgs& args) {
  if (inv.json && args.attach) {
    return Error(
        "--json cannot be combined with `start --attach`: JSON session metadata and terminal bytes cannot share "
        "stdout; run `vo --json start ...` and `vo attach SESSION` separately",
        ErrorKind::invalid_input);
  }
  const StartRequest request = TRY(start_request(args));
  // The signals that end an attach in order cancel the start before it: a
  // start the user interrupted must not run on. Caught before the start is
  // committed, one is rolled back with it; one that arrives later is held
  // until the session's lines are out. Either way the client then ends by
  // that signal, and an attach never begins.
  SignalHold hold(kAttachSignals);
  auto started = start_session(inv.paths, inv.roots, request, &hold);
  if (!started) {
    if (const int sig = hold.caught()) {
      // A clean rollback says nothing more than the signal does.
      if (started.error().kind() != ErrorKind::cancelled) print_notice(started.error().to_string());
      end_by_signal(sig);
    }
    return std::move(started).error();
  }
  const SessionRecord& record = *started;

  if (inv.json) {
    print_json_document(TRY(to_ordered_json(record)));
  } else {
    // Two lines whatever the workspace's name holds.
    print_out(cat(record.id.to_string(), "\n", visible_controls(record.selector(), LineBreaks::shown), "\n"));
  }
  // Flushed under the hold, so that a signal cannot cut them off; a write
  // that failed is reported again by the entry.
  const Status printed = finish_output();
  if (const int sig = hold.caught()) {
    if (!printed && !reader_went_away(printed.error())) print_notice(printed.error().to_string());
    end_by_signal(sig);
  }
  hold.release();
  if (!args.attach) return ok();
  // attach() flushes the two lines first, so they stay above what it draws.
  return unless_ended_at_attach(inv.paths, record, attach(inv.paths, record, std::nullopt));
}

Command<StartArgs> start_command() {
  return {
      {.name = "start", .about = "Start a new session (workspace + tag + engine/profile) and its worker"},
      {
          arg::path(&StartArgs::workspace, {.long_name = "workspace", .value_name = "WORKSPACE"}),
          arg::text(&StartArgs::tag, {.long_name = "tag", .value_name = "TAG"}),
          arg::text(&StartArgs::engine, {.long_name = "engine", .value_name = "ENGINE"}),
          arg::text(&StartArgs::profile, {.long_name = "profile", .value_name = "PROFILE"}),
          arg::path(&StartArgs::cwd, {.long_name = "cwd", .value_name = "CWD"}),
          arg::text(&StartArgs::env,
                    {.long_name = "env",
                     .value_name = "KEY=VALUE",
                     .help = "Set a variable in the session's environment (repeatable). Provider credential "
                             "variables (OPENAI_API_KEY, ANTHROPIC_API_KEY and the like) are removed for every agent "
                             "engine (any engine but shell), and giving one here for an agent engine is refused"}),
          arg::text(&StartArgs::memory, {.long_name = "memory", .value_name = "MEMORY"}),
          arg::u64(&StartArgs::pids, {.long_name = "pids", .value_name = "PIDS"}),
          arg::u64(&StartArgs::cpu_quota_us, {.long_name = "cpu-quota-us", .value_name = "CPU_QUOTA_US"}),
          arg::u64(&StartArgs::cpu_period_us, {.long_name = "cpu-period-us", .value_name = "CPU_PERIOD_US"}),
          arg::size(&StartArgs::history_bytes, {.long_name = "history-bytes", .value_name = "HISTORY_BYTES"}),
          arg::flag(&StartArgs::attach, {.long_name = "attach"}),
          arg::u64(&StartArgs::startup_timeout_ms,
                   {.long_name = "startup-timeout-ms", .value_name = "STARTUP_TIMEOUT_MS"}),
          arg::flag(&StartArgs::no_skip_permissions,
                    {.long_name = "no-skip-permissions",
                     .help = "Keep the engine's confirmation/sandbox prompts. Default is to append the engine's "
                             "skip-permissions argv (`--dangerously-bypass-approvals- and-sandbox` / "
                             "`--dangerously-skip-permissions` / `--always-approve`)"}),
          arg::os_text(&StartArgs::command, {.value_name = "COMMAND", .last = true}),
      },
      cmd_start};
}

}  // namespace vorsa
