// A process at a chosen pid, to show that a pid reused by an unrelated
// process is never signalled through a stale listing.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/sandbox.hpp"

namespace vorsa::test {

// A child of this process created at exactly `pid` (clone3 with set_tid,
// which needs root), pausing until it is killed. None, with the reason in
// `why`, when the kernel refuses (no privilege, pid taken).
std::optional<Child> child_at_pid(pid_t pid, std::string* why);

// Kills `pid`, which another process reaps, and waits until the pid is free:
// gone from /proc, or already another process's.
::testing::AssertionResult kill_until_freed(pid_t pid);

}  // namespace vorsa::test
