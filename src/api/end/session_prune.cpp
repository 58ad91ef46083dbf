#include "api/end/session_prune.hpp"

#include "api/end/abandoned_session.hpp"
#include "api/end/session_removal.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/session_trace.hpp"
#include "lib/sys/pidfd.hpp"

namespace vorsa {

namespace {

enum class Prune { keep, remove, remove_if_abandoned };

Prune judge(const SessionRecord& r) {
  if (r.worker_alive()) return Prune::keep;
  // A workload that outlived its worker keeps the session, which is then
  // said to be kept, as anything else that keeps one nobody will end.
  if (r.workload_alive()) return Prune::remove_if_abandoned;
  if (phase_is_finished(r.phase) && containment_proven_empty(r)) return Prune::remove;
  return Prune::remove_if_abandoned;
}

// Prunes one session: true when it is gone.
Result<bool> prune_one(const Paths& paths, const ProcessRoots& roots, const SessionRecord& r, PruneReport& report) {
  switch (judge(r)) {
    case Prune::keep:
      return false;
    case Prune::remove:
      TRY(remove_session_state(paths, r.id).context(remove_stale_session_label(r.id)));
      return true;
    case Prune::remove_if_abandoned:
      break;
  }
  const AbandonedRemoval removal =
      TRY(remove_abandoned_session(paths, roots, r.id).context(remove_stale_session_label(r.id)));
  if (removal.outcome != AbandonedRemoval::Outcome::kept) return true;
  if (!removal.starting) {
    const SessionRecord& kept = removal.record ? *removal.record : r;
    report.kept.push_back(unremovable_session(
        r.id, kept.containment_cgroup.has_value() && !containment_proven_empty(kept), removal.unknown));
  }
  return false;
}

}  // namespace

Result<PruneReport> prune_sessions(const Paths& paths, const ProcessRoots& roots) {
  const std::vector<SessionRecord> records = TRY(list_records(paths));
  PruneReport report;
  for (const SessionRecord& r : records) {
    if (TRY(prune_one(paths, roots, r, report))) {
      report.removed.push_back(r.id.to_string());
      continue;
    }
    remove_stale_session_temporaries(paths, r.id);
  }
  // A trace writer killed mid-write (a `kill` or `prune` cut short) left
  // its temporary: no reader takes it for a trace, and it goes here.
  (void)collect_trace_temporaries(paths);
  report.retained = records.size() - report.removed.size();
  return report;
}

}  // namespace vorsa
