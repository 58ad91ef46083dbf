// Adopted orphans of a running session.
//
// The worker is a child subreaper: every process of the session whose
// parent exits becomes the worker's child, and once it has exited it stays
// a zombie, counted against the task limit, until the worker reaps it. The
// workload leader is a child too, but its exit status belongs to the child
// waiter, which reaps it through its own handle; a wait for any child must
// therefore never take it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "lib/base/error.hpp"

namespace vorsa {

// Reaps, without blocking, every exited child that is not `leader`: each
// is first looked at without being reaped, and stops the round when it is
// the leader (the child waiter reaps it next). Returns how many were reaped.
Result<size_t> reap_adopted_orphans(pid_t leader);

}  // namespace vorsa
