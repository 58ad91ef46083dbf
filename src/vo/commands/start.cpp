#include <tuple>

#include "api/start_session.hpp"
#include "lib/sys/signals.hpp"
#include "vo/argument_groups.hpp"
#include "vo/attach/attach_client.hpp"
#include "vo/attach/attach_signals.hpp"
#include "vo/command_words.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"
#include "vo/start_choices.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill_start_args(const Matches& m) {
  StartArgs a;
  a.workspace = TRY(m.text("workspace"));
  a.tag = TRY(m.text("tag"));
  a.engine = m.optional_text("engine");
  a.profile = m.optional_text("profile");
  a.cwd = m.optional_text("cwd");
  a.env = m.list("env");
  a.memory = m.optional_text("memory");
  a.pids = TRY(m.optional_u64("pids"));
  a.cpu_quota_us = TRY(m.optional_u64("cpu_quota_us"));
  a.cpu_period_us = TRY(m.u64("cpu_period_us"));
  a.history_bytes = TRY(m.optional_u64("history_bytes"));
  a.attach = m.flag("attach");
  a.startup_timeout_ms = TRY(m.u64("startup_timeout_ms"));
  a.no_skip_permissions = m.flag("no_skip_permissions");
  a.command = m.list("command");
  return CommandArgs{std::move(a)};
}

}  // namespace

Status cmd_start(const Invocation& inv, const StartArgs& args) {
  if (inv.json && args.attach) {
    return Error(
        "--json cannot be combined with `start --attach`: JSON session metadata and terminal bytes cannot share "
        "stdout; run `vo --json start ...` and `vo attach SESSION` separately",
        ErrorKind::invalid_input);
  }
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
    print_out(TRY(to_direct_json(record)));
  } else {
    print_out(cat(record.id.to_string(), "\n", record.selector(), "\n"));
  }
  // Flushed under the hold, so that a signal cannot cut them off; a write
  // that failed is reported again by the entry.
  const Status printed = finish_output();
  if (const int sig = hold.caught()) {
    if (!printed) print_notice(printed.error().to_string());
    end_by_signal(sig);
  }
  hold.release();
  if (!args.attach) return ok();
  // attach() flushes the two lines first, so they stay above what it draws.
  return attach(inv.paths, record, std::nullopt);
}

CommandRow start_command() {
  return {
      CommandId::start,
      {.name = "start",
       .about = "Start a new session (workspace + tag + engine/profile) and its worker",
       .args =
           {
               {.id = "workspace",
                .long_name = "workspace",
                .value_name = "WORKSPACE",
                .kind = ValueKind::path,
                .default_value = "."},
               {.id = "tag",
                .long_name = "tag",
                .value_name = "TAG",
                .kind = ValueKind::text,
                .default_value = "default"},
               {.id = "engine", .long_name = "engine", .value_name = "ENGINE", .kind = ValueKind::text},
               {.id = "profile", .long_name = "profile", .value_name = "PROFILE", .kind = ValueKind::text},
               {.id = "cwd", .long_name = "cwd", .value_name = "CWD", .kind = ValueKind::path},
               {.id = "env", .long_name = "env", .value_name = "KEY=VALUE", .kind = ValueKind::text, .multiple = true},
               {.id = "memory", .long_name = "memory", .value_name = "MEMORY", .kind = ValueKind::text},
               {.id = "pids", .long_name = "pids", .value_name = "PIDS", .kind = ValueKind::u64},
               {.id = "cpu_quota_us",
                .long_name = "cpu-quota-us",
                .value_name = "CPU_QUOTA_US",
                .kind = ValueKind::u64},
               {.id = "cpu_period_us",
                .long_name = "cpu-period-us",
                .value_name = "CPU_PERIOD_US",
                .kind = ValueKind::u64,
                .default_value = integer_default_cpu_period()},
               {.id = "history_bytes",
                .long_name = "history-bytes",
                .value_name = "HISTORY_BYTES",
                .kind = ValueKind::size},
               {.id = "attach", .long_name = "attach"},
               {.id = "startup_timeout_ms",
                .long_name = "startup-timeout-ms",
                .value_name = "STARTUP_TIMEOUT_MS",
                .kind = ValueKind::u64,
                .default_value = integer_default_startup_timeout()},
               {.id = "no_skip_permissions",
                .long_name = "no-skip-permissions",
                .help = "Keep the engine's confirmation/sandbox prompts. Default is to append the engine's "
                        "skip-permissions argv (`--dangerously-bypass-approvals- and-sandbox` / "
                        "`--dangerously-skip-permissions` / `--always-approve`)"},
               {.id = "command", .value_name = "COMMAND", .kind = ValueKind::os_text, .multiple = true, .last = true},
           }},
      fill_start_args,
      run_with<StartArgs, cmd_start>};
}

}  // namespace vorsa
