/*
 * Turns successive listings of the session records into events by comparing each with the
 * remembered one. WatchStream::start() fills known_ silently; every poll() then reports deletions
 * first, and after them each listed session's creation or changes, handing events to the sink as
 * it goes. derive_status reduces a record to one status word, and transition_events compares that
 * word with the remembered one. The sequence counter is passed by reference through the event
 * builders, so events are numbered in the order they are built.
 */
#include "watch/watch.hpp"

#include <chrono>
#include <set>
#include <thread>

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/reported_state.hpp"
#include "lib/session/timing.hpp"

namespace vorsa::watch {

namespace {

constexpr std::string_view kOomError = "workload killed: cgroup memory limit";

// Clamped because a timestamp may lie ahead of `now`; the unsigned subtraction would otherwise
// wrap to a huge age.
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// An event of `name` about `record`, numbered from `sequence`.
UnifiedEvent lifecycle_event(std::string_view name, std::string_view kind, const SessionRecord& record,
                             uint64_t generation, uint64_t& sequence, uint64_t timestamp_ms) {
  UnifiedEvent e;
  e.kind = kind;
  e.engine = record.engine;
  e.sequence = sequence++;
  e.timestamp = iso8601_utc(timestamp_ms);
  e.raw = {{"type", name}, {"id", record.id.to_string()}};
  e.metadata = common_metadata(record, generation);
  e.metadata["event"] = name;
  return e;
}

UnifiedEvent created_event(const SessionRecord& r, uint64_t generation, uint64_t& sequence) {
  // Stamped with the record's creation time, not with the time the poll noticed the session.
  UnifiedEvent e = lifecycle_event("session.created", "status", r, generation, sequence, r.created_at_ms);
  const std::string label = r.profile ? cat(r.engine, "/", *r.profile) : r.engine;
  e.content = cat("created ", lossy_utf8(r.workspace), ":", r.tag, " (", label, ")");
  e.metadata["session_kind"] = r.engine == "shell" ? "shell" : "agent";
  if (r.profile) e.metadata["profile"] = *r.profile;
  return e;
}

UnifiedEvent deleted_event(const SessionRecord& r, uint64_t generation, uint64_t& sequence, uint64_t now) {
  UnifiedEvent e = lifecycle_event("session.deleted", "status", r, generation, sequence, now);
  e.content = cat("deleted ", lossy_utf8(r.workspace), ":", r.tag);
  return e;
}

// The state the session's agent reported, while the report is fresh.
std::optional<ReportedState> fresh_reported_state(const SessionRecord& r, uint64_t now) {
  // The limit itself still counts as fresh: with `now` at 10000, a report from 2000 is used and
  // one from 1999 is not.
  if (!r.reported_state || !r.reported_state_at_ms || age(now, *r.reported_state_at_ms) > kReportedStateFreshMs) {
    return std::nullopt;
  }
  return enum_named<ReportedState>(*r.reported_state);
}

}  // namespace

bool matches_filter(const SessionRecord& record, bool include_shell, const std::optional<std::string>& workspace) {
  if (!include_shell && record.engine == "shell") return false;
  return !workspace || path_equal(record.workspace, *workspace);
}

nlohmann::json common_metadata(const SessionRecord& record, uint64_t generation) {
  return {{"session_id", record.id.to_string()},
          {"workspace", lossy_utf8(record.workspace)},
          {"tag", record.tag},
          {"generation", generation}};
}

// The phase decides first. Only a running or exiting session looks at the agent's report, and only
// without a fresh one does recent output decide.
std::pair<std::string_view, std::string_view> derive_status(const SessionRecord& r, uint64_t now) {
  switch (r.phase) {
    case Phase::starting:
      return {"starting", "heuristic"};
    case Phase::running:
    case Phase::exiting:
      if (const auto state = fresh_reported_state(r, now)) {
        switch (*state) {
          case ReportedState::idle:
            return {"idle", "reported"};
          case ReportedState::waiting:
            return {"waiting", "reported"};
          case ReportedState::working:
            return {"running", "reported"};
        }
      }
      // A session with no recorded activity counts as running. Otherwise an age of 2999 ms is
      // still running and 3000 ms is waiting.
      if (!r.last_activity_ms || age(now, *r.last_activity_ms) < kActivityWindowMs) return {"running", "heuristic"};
      return {"waiting", "heuristic"};
    case Phase::exited:
      return {r.exit && r.exit->oom_killed ? "oom" : "exited", "heuristic"};
    case Phase::failed:
      return {"error", "heuristic"};
  }
  return {"error", "heuristic"};
}

// Calling this has side effects even if the caller drops the events: it advances `sequence` and
// updates `known`.
std::vector<UnifiedEvent> transition_events(KnownSession& known, const SessionRecord& r, uint64_t now,
                                            uint64_t generation, uint64_t& sequence, bool suppress_state,
                                            const Clock& clock) {
  std::vector<UnifiedEvent> events;
  // The flag makes the end a one-time report, although a finished record may be listed by many
  // later polls.
  if (phase_is_finished(r.phase) && !known.terminal_reported) {
    const bool oom = r.exit && r.exit->oom_killed;
    if (oom) {
      UnifiedEvent e = lifecycle_event("session.oom", "error", r, generation, sequence, r.exit->exited_at_ms);
      e.error = std::string(kOomError);
      e.metadata["resource"] = "memory";
      events.push_back(std::move(e));
    }
    // A finished record without exit details is reported as "killed", the same word as for the
    // memory limit; such an event takes its time from the clock.
    const std::string_view reason = !r.exit || oom ? "killed" : r.exit->signal ? "signal" : "exit";
    UnifiedEvent e =
        lifecycle_event("session.exited", "status", r, generation, sequence, r.exit ? r.exit->exited_at_ms : clock());
    e.content = cat("exited (", reason, ")");
    e.raw["exit"] = r.exit ? to_json_value(*r.exit) : nlohmann::json();
    e.metadata["reason"] = reason;
    if (r.exit && r.exit->code) e.metadata["exit_code"] = *r.exit->code;
    events.push_back(std::move(e));
    known.terminal_reported = true;
  }
  const auto [status, source] = derive_status(r, now);
  // Suppression hides only the event. The status is still stored below, so the next poll compares
  // against it and does not announce it late.
  if (!suppress_state && status != known.status) {
    UnifiedEvent e = lifecycle_event("agent.state", "status", r, generation, sequence, clock());
    e.content = std::string(status);
    e.raw["state"] = status;
    e.metadata["state"] = status;
    e.metadata["state_source"] = source;
    events.push_back(std::move(e));
  }
  // A string_view can be kept here because derive_status returns string literals, which outlive
  // the record.
  known.status = status;
  return events;
}

WatchStream::WatchStream(Paths paths, bool include_shell, std::optional<std::string> workspace, Clock clock)
    : paths_(std::move(paths)),
      include_shell_(include_shell),
      workspace_(std::move(workspace)),
      clock_(std::move(clock)) {}

Result<std::vector<SessionRecord>> WatchStream::matching_records() const {
  std::vector<SessionRecord> kept;
  for (SessionRecord& r : TRY(list_records(paths_))) {
    if (matches_filter(r, include_shell_, workspace_)) kept.push_back(std::move(r));
  }
  return kept;
}

Status WatchStream::start() {
  const uint64_t now = clock_();
  // Cleared before listing, so a failed listing leaves no known sessions.
  known_.clear();
  for (SessionRecord& r : TRY(matching_records())) {
    // Copied first, because the record is moved from in the same call that needs the id as key.
    const Uuid id = r.id;
    const std::string_view status = derive_status(r, now).first;
    const bool ended = phase_is_finished(r.phase);
    known_.insert_or_assign(id, KnownSession{std::move(r), status, ended});
  }
  sequence_ = 0;
  generation_ = 0;
  return ok();
}

Status WatchStream::poll(const Sink& sink) {
  const uint64_t now = clock_();
  // A failed listing returns before anything changes, so it is not mistaken for every session
  // having been deleted, and the generation does not advance.
  std::vector<SessionRecord> records = TRY(matching_records());
  std::set<Uuid> listed;
  for (const SessionRecord& r : records) listed.insert(r.id);
  // Collected before removal, since extracting an entry while iterating over the map would
  // invalidate the iterator.
  std::vector<Uuid> gone;  // in id order
  for (const auto& entry : known_) {
    if (!listed.contains(entry.first)) gone.push_back(entry.first);
  }
  // Counts polls that find nothing too, so generations seen in the output may have gaps.
  ++generation_;

  for (const Uuid& id : gone) {
    // The entry leaves the map before the sink runs, so a failed write does not make a later poll
    // report the deletion again. The extracted node keeps the record alive for the event.
    auto node = known_.extract(id);
    TRY(sink(deleted_event(node.mapped().record, generation_, sequence_, clock_())));
  }
  for (SessionRecord& r : records) {
    auto it = known_.find(r.id);
    if (it != known_.end()) {
      for (const UnifiedEvent& e : transition_events(it->second, r, now, generation_, sequence_, false, clock_)) {
        TRY(sink(e));
      }
      // Replaced only after the events are out; this latest copy is what a later "session.deleted"
      // describes.
      it->second.record = std::move(r);
      continue;
    }
    TRY(sink(created_event(r, generation_, sequence_)));
    // A session that starts and ends between two polls yields "session.created" and its end events
    // together, but no "agent.state". The initial status is a placeholder that transition_events
    // overwrites.
    KnownSession fresh{r, "starting", false};
    for (const UnifiedEvent& e : transition_events(fresh, r, now, generation_, sequence_, true, clock_)) TRY(sink(e));
    const Uuid id = r.id;
    fresh.record = std::move(r);
    // Stored last: if the sink fails above, the session stays unknown and another poll would
    // announce it as created again.
    known_.insert_or_assign(id, std::move(fresh));
  }
  return ok();
}

Status emit(std::FILE* out, const UnifiedEvent& event) { return write_line(out, to_json_text(event)); }

Error run(const Paths& paths, bool include_shell, const std::optional<std::string>& workspace) {
  WatchStream stream(paths, include_shell, workspace, now_ms);
  if (auto st = stream.start(); !st) return std::move(st).error();
  const WatchStream::Sink to_stdout = [](const UnifiedEvent& e) { return emit(stdout, e); };
  for (;;) {
    // Sleeping comes first, as start() has just read the records. The time a poll takes adds to
    // the interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
    if (auto st = stream.poll(to_stdout); !st) return std::move(st).error();
  }
}

}  // namespace vorsa::watch
