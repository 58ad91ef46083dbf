#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api/session_removal.hpp"
#include "api/stale_worker.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/process_identity.hpp"
#include "vo/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/control_client.hpp"
#include "vo/failure_labels.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// How much longer than the grace a kill exchange waits for its answer: the
// worker kills what outlived the grace within 2 s, and answers then.
constexpr std::chrono::milliseconds kKillAnswerMargin{3000};

Result<CommandArgs> fill_kill_args(const Matches& m) {
  return CommandArgs{KillArgs{fill_target(m), TRY(m.text("signal")), TRY(m.u64("grace_ms"))}};
}

// A signal name (HUP, INT, QUIT, KILL, USR1, USR2, TERM, with any number of
// leading "SIG" in upper case, in any case after that) or a number 1..64.
Result<int> parse_signal(std::string_view given) {
  std::string_view text = trim_unicode_space(given);
  while (text.substr(0, 3) == "SIG") text.remove_prefix(3);
  std::string name(text);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Named {
    std::string_view name;
    int number;
  };
  static constexpr Named kTable[] = {{"HUP", 1},   {"INT", 2},   {"QUIT", 3}, {"KILL", 9},
                                     {"USR1", 10}, {"USR2", 12}, {"TERM", 15}};
  if (name.size() == 3 || name.size() == 4) {
    for (const Named& n : kTable) {
      if (n.name == name) return n.number;
    }
  }
  const int32_t number = TRY(parse_i32(name, IntSign::allow_plus).context("unknown signal"));
  if (number < 1 || number > 64) return Error("signal out of range", ErrorKind::invalid_input);
  return number;
}

ControlTimeouts kill_timeouts(std::chrono::milliseconds grace) {
  ControlTimeouts t;
  t.io = grace + kKillAnswerMargin;
  return t;
}

bool socket_present(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The worker could not be asked. What the record says it left behind is
// stopped and cleaned up here, or the exchange's error is the answer.
Status clean_up_unreachable(const Invocation& inv, const SessionRecord& record, int sig, uint64_t grace_ms,
                            Error exchange_error) {
  const Paths& paths = inv.paths;
  const std::string id = record.id.to_string();
  if (record.worker_alive()) {
    // A worker that still serves its socket may just be slow: leave it be.
    if (socket_present(record.socket_path)) return exchange_error;
    const bool proven_empty = containment_proven_empty(record);
    TRY(check_unreachable_worker_stoppable(inv.roots, record));
    TRY(force_kill_stale_worker(record));
    const std::string pid = std::to_string(record.worker_pid.value_or(0));
    if (proven_empty) {
      TRY(remove_session_state(paths, record.id).context(remove_stale_session_label(record.id)));
      print_notice(cat("removed session ", id, " after stopping unreachable worker pid ", pid));
    } else {
      TRY(recover_broken_containment(inv.roots, record, sig, grace_ms));
      TRY(mark_broken_workload_killed(paths, record));
      print_notice(
          cat("killed session ", id, " (worker pid ", pid, " was unreachable; containment cleanup confirmed)"));
    }
    return ok();
  }
  if (phase_is_finished(record.phase)) {
    TRY(recover_broken_containment(inv.roots, record, sig, grace_ms));
    TRY(remove_session_state(paths, record.id).context(cat("remove finished session ", id)));
    print_notice(cat("removed ", phase_name(record.phase), " session ", id));
    return ok();
  }
  // Broken: the worker died without recording the workload's end.
  TRY(recover_broken_containment(inv.roots, record, sig, grace_ms));
  return mark_broken_workload_killed(paths, record);
}

Status cmd_kill(const Invocation& inv, const KillArgs& args) {
  const SessionRecord record = TRY(resolve(inv.paths, args.target));
  const int sig = TRY(parse_signal(args.signal));
  const auto grace = TRY(kill_grace_duration(args.grace_ms));
  // The worker answers once the workload is gone, which may take the whole
  // grace and its own clean-up after it.
  auto answered = rpc_simple(record, op::Kill{sig, args.grace_ms}, std::nullopt, kill_timeouts(grace));
  if (!answered) TRY(clean_up_unreachable(inv, record, sig, args.grace_ms, std::move(answered).error()));
  if (inv.json) print_out(json::to_compact(nlohmann::json{{"id", record.id.to_string()}, {"signal", sig}}) + "\n");
  return ok();
}

}  // namespace

CommandRow kill_command() {
  return {CommandId::kill,
          {.name = "kill",
           .about = "Signal a session's workload and clean up its records",
           .args = concat_args({target_args(),
                                {
                                    {.id = "signal",
                                     .long_name = "signal",
                                     .value_name = "SIGNAL",
                                     .kind = ValueKind::text,
                                     .default_value = "TERM"},
                                    {.id = "grace_ms",
                                     .long_name = "grace-ms",
                                     .value_name = "GRACE_MS",
                                     .kind = ValueKind::u64,
                                     .default_value = integer_default_grace()},
                                }})},
          fill_kill_args,
          run_with<KillArgs, cmd_kill>};
}

}  // namespace vorsa
