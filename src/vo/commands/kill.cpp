#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/session_removal.hpp"
#include "api/stale_worker.hpp"
#include "lib/base/display.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/pidfd.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/control_client.hpp"
#include "vo/failure_labels.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// How much longer than the grace a kill waits for its answer and for the
// worker's end after it: the worker kills what outlived the grace within
// 2 s, answers then, and ends.
constexpr std::chrono::milliseconds kKillAnswerMargin{3000};

// The record's worker as pin_recorded_worker gives it: pinned before it is
// asked, so that a wait for its end concerns exactly that process.
using PinnedWorker = Result<std::optional<PinnedProcess>>;

// The signal text as the user gave it (trimmed): plain when it is one
// visible ASCII word, else in its quoted form, which shows an empty text
// and any space or control character.
std::string shown_signal(std::string_view text) {
  const bool plain =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7f'; });
  return plain ? std::string(text) : quoted(text);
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
  // Digits of any size are a number: one beyond the range is out of it,
  // not unknown.
  constexpr uint64_t kMaxSignal = 64;
  RawInt raw;
  IntErrorKind why = IntErrorKind::empty;
  const bool parsed = parse_raw_int(name, IntSign::allow_plus, kMaxSignal, kMaxSignal, &raw, &why);
  if (!parsed && (why == IntErrorKind::empty || why == IntErrorKind::invalid_digit)) {
    return Error(cat("unknown signal ", shown_signal(trim_unicode_space(given))), ErrorKind::invalid_input);
  }
  if (!parsed || raw.negative || raw.magnitude == 0) return Error("signal out of range", ErrorKind::invalid_input);
  return static_cast<int>(raw.magnitude);
}

ControlTimeouts kill_timeouts(std::chrono::milliseconds grace) {
  ControlTimeouts t;
  t.io = grace + kKillAnswerMargin;
  return t;
}

// Whether the pinned worker has exited by `deadline`; a zombie has, its
// final record written. A worker whose identity could not be proven cannot
// be waited for.
Result<bool> worker_ended(const SessionRecord& record, const PinnedWorker& worker, Deadline deadline) {
  if (!worker) {
    Error unproven = worker.error();
    return std::move(unproven).context(cat("cannot wait for worker pid ", record.worker_pid.value_or(0), " of session ",
                                           record.id.to_string(), " to end"));
  }
  if (!*worker) return true;
  return (*worker)->wait_exited(deadline).context(cat("wait for worker pid ", (*worker)->pid));
}

Error worker_did_not_end(const SessionRecord& record, std::string_view state, std::chrono::milliseconds waited) {
  return Error(cat("worker pid ", record.worker_pid.value_or(0), " of session ", record.id.to_string(), " ", state,
                   " but did not end within ", wait_duration(waited)),
               ErrorKind::timed_out);
}

// The record to clean up after once the worker could not be asked. A
// worker that has written its final record and taken its socket away (the
// record may have been read before it did) is in its orderly end: it is
// waited for, never killed, and its session is then a finished one.
Result<SessionRecord> after_orderly_end(const Paths& paths, const SessionRecord& record, const PinnedWorker& worker,
                                        Deadline deadline, std::chrono::milliseconds waited) {
  if (path_exists(record.socket_path) || !record.worker_alive()) return record;
  SessionRecord current = read_record(paths.record(record.id)).value_or(record);
  if (!phase_is_finished(current.phase)) return record;
  if (!TRY(worker_ended(current, worker, deadline))) return worker_did_not_end(current, "is ending", waited);
  return current;
}

// The worker could not be asked. What the record says it left behind is
// stopped and cleaned up here, or the exchange's error is the answer.
Status clean_up_unreachable(const Invocation& inv, const SessionRecord& record, int sig, uint64_t grace_ms,
                            Error exchange_error) {
  const Paths& paths = inv.paths;
  const std::string id = record.id.to_string();
  if (record.worker_alive()) {
    // A worker that still serves its socket may just be slow: leave it be.
    if (path_exists(record.socket_path)) return exchange_error;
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
  const ControlTimeouts timeouts = kill_timeouts(grace);
  // One deadline for the answer and for the worker's end after it.
  const Deadline deadline = Deadline::after(timeouts.io);
  const PinnedWorker worker = pin_recorded_worker(record);
  // The worker answers once the workload is gone, which may take the whole
  // grace and its own clean-up after it, and then ends. The command returns
  // only once it has: whatever comes next (a start of the same workspace
  // and tag, a second kill) finds a finished session, not a worker that is
  // still writing its last record.
  auto answered = rpc_simple(record, op::Kill{sig, args.grace_ms}, std::nullopt, timeouts);
  if (answered) {
    if (!TRY(worker_ended(record, worker, deadline))) {
      return worker_did_not_end(record, "answered the kill", timeouts.io);
    }
  } else {
    const SessionRecord current = TRY(after_orderly_end(inv.paths, record, worker, deadline, timeouts.io));
    TRY(clean_up_unreachable(inv, current, sig, args.grace_ms, std::move(answered).error()));
  }
  if (inv.json) print_out(json::to_compact(nlohmann::json{{"id", record.id.to_string()}, {"signal", sig}}) + "\n");
  return ok();
}

}  // namespace

Command<KillArgs> kill_command() {
  return {
      {.name = "kill", .about = "Signal a session's workload and clean up its records"},
      arg::concat(
          {arg::nested(&KillArgs::target, target_args()),
           {
               arg::text(&KillArgs::signal, {.long_name = "signal", .value_name = "SIGNAL", .default_value = "TERM"}),
               arg::u64(&KillArgs::grace_ms,
                        {.long_name = "grace-ms", .value_name = "GRACE_MS", .default_value = integer_default_grace()}),
           }}),
      cmd_kill};
}

}  // namespace vorsa
