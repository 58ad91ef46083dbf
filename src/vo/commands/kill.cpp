#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/end/session_kill.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/display.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/utf8.hpp"
#include "lib/sys/signals.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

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
  const std::string name = ascii_upper(text);
  if (const auto sig = nameable_signal(name)) return *sig;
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

// What the recovery did, said on standard error where there is anything
// to say.
void tell_recovery(const KillRecoveryResult& done) {
  const SessionRecord& r = done.record;
  const std::string id = r.id.to_string();
  const std::string pid = std::to_string(r.worker_pid.value_or(0));
  switch (done.outcome) {
    case KillRecovery::removed_meanwhile:
      print_notice(cat("session ", id, " was removed meanwhile"));
      break;
    case KillRecovery::ended_meanwhile:
      print_notice(cat("session ", id, " ended meanwhile (", phase_name(r.phase), "); counted as killed"));
      break;
    case KillRecovery::removed_finished:
      print_notice(cat("removed ", phase_name(r.phase), " session ", id));
      break;
    case KillRecovery::stopped_and_removed:
      print_notice(cat("removed session ", id, " after stopping unreachable worker pid ", pid));
      break;
    case KillRecovery::stopped_and_cleaned:
      print_notice(
          cat("killed session ", id, " (worker pid ", pid, " was unreachable; containment cleanup confirmed)"));
      break;
    case KillRecovery::marked_broken:
      break;
    case KillRecovery::removed_abandoned:
      print_notice(r.worker_pid
                       ? cat("removed broken session ", id, ": its worker pid ", pid, " is gone and ", done.checked)
                       : cat("removed broken session ", id, ": its start ended before any worker took it over"));
      break;
  }
}

Status cmd_kill(const Invocation& inv, const KillArgs& args) {
  const SessionRecord record = TRY(resolve(inv.paths, args.target));
  const int sig = TRY(parse_signal(args.signal));
  if (const auto recovered = TRY(kill_session(inv.paths, inv.roots, record, sig, args.grace_ms))) {
    tell_recovery(*recovered);
  }
  if (inv.json) print_json_line(nlohmann::json{{"id", record.id.to_string()}, {"signal", sig}});
  return ok();
}

}  // namespace

Command<KillArgs> kill_command() {
  return {{.name = "kill", .about = "Signal a session's workload and clean up its records"},
          arg::concat({arg::nested(&KillArgs::target, target_args()),
                       {
                           arg::text(&KillArgs::signal, {.long_name = "signal", .value_name = "SIGNAL"}),
                           arg::u64(&KillArgs::grace_ms, {.long_name = "grace-ms", .value_name = "GRACE_MS"}),
                       }}),
          cmd_kill};
}

}  // namespace vorsa
