// `vo prune` of the listed sessions. A session is kept while its worker
// runs; removed at once when it is finished and its containment proven
// empty; and when nobody will end it any more (its worker is gone, or its
// containment was never proven empty), removed only once it is proven,
// under the locks, that no process of it is left (remove_abandoned_session):
// one that is kept then (its workload still runs, say) is reported with
// what keeps it and what removes it, as `vo kill` refuses it, unless it is
// being started. A kept session's directories lose the temporary files that
// writers killed mid-write left (a removed session's go with it).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/paths.hpp"

namespace vorsa {

struct PruneReport {
  std::vector<std::string> removed;  // the ids of the removed sessions, in listing order
  size_t retained = 0;               // listed sessions kept
  // The sessions that nobody will end any more and that were kept, each
  // with what keeps it and what removes it (unremovable_session), in
  // listing order.
  std::vector<Error> kept;
};

// Prunes every listed session as above. The first removal that fails ends
// the prune, under "remove stale session {id}".
Result<PruneReport> prune_sessions(const Paths& paths, const ProcessRoots& roots);

}  // namespace vorsa
