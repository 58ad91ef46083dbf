// Trusted system helper programs, and a bounded run of one of them.
//
// The containment scope is made by programs of the system (systemd-run,
// systemctl, sleep). They are taken only from fixed system directories, and
// only when the program and every directory above it are owned by root and
// writable by nobody else: a program another user could replace would run
// with our limits in its hands.
//
// A helper run is bounded in time and output: its standard output is read
// without blocking in 4096-byte chunks up to 64 KiB, its exit is polled,
// and a helper that overruns its deadline or its output cap is killed and
// reaped on a short-lived thread (we never wait on it without a bound).
//
// The directories are those of the caller's ProcessRoots (roots.hpp):
// "/usr/bin", "/bin", "/usr/local/bin", "/run/current-system/sw/bin", in
// this order, unless a test moved them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

inline constexpr size_t kHelperReadChunk = 4096;
inline constexpr size_t kMaxHelperOutput = 65536;

// The canonical path of a trusted program named `name` (a bare name) in
// the first of the roots' helper directories that holds one, or an error
// that lists why each candidate was refused.
Result<std::string> trusted_system_helper(const ProcessRoots& roots, std::string_view name);

struct HelperOutput {
  int status = 0;      // wait status
  std::string output;  // standard output
  bool success() const;
};

// Runs `command` to completion before `deadline`: standard output piped,
// standard error to /dev/null, standard input inherited (the command's own
// modes are overridden). `label` names the activity in every message.
Result<HelperOutput> command_output_until(SpawnPlan command, std::string_view label, Deadline deadline);

}  // namespace vorsa
