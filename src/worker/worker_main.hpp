// The `vorsa` program's front door: the command line, the process-wide
// preparation that must happen before a session is touched, and the way a
// fatal error is reported.
//
//   vorsa worker --id <UUID> [--rows <ROWS> --cols <COLS>]
//
// Exit statuses: 0 for --help/--version (and a session's normal end, which
// the lifecycle thread brings about), 1 when run_worker fails, 2 on a usage
// error.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/process/roots.hpp"
#include "lib/sys/signals.hpp"
#include "screen/screen_tracker.hpp"

namespace vorsa {

inline constexpr std::string_view kWorkerVersion = "0.1.3";

struct WorkerArgs {
  Uuid id;
  // Present only when both --rows and --cols were given; one alone is
  // accepted and ignored. Checked later by the start-up.
  std::optional<TerminalSize> initial_size;
};

// What the command line asks for: a worker to run, or a text to print and
// an exit status (help, version, usage error).
struct CommandLine {
  std::optional<WorkerArgs> args;
  int exit_status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// argv[0] is the program name and is not looked at.
CommandLine parse_command_line(const std::vector<std::string>& argv);

// Signals that end the session the way a termination request does.
inline constexpr int kTerminatingWorkerSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Signals whose default action would end the worker and that it ignores
// instead (with every real-time signal): a stray one must not end it without
// its orderly end. SIGPIPE among them: a client that disconnects must never
// kill the worker. The signals of a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS) keep their default.
inline constexpr int kIgnoredWorkerSignals[] = {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                                SIGIO,   SIGPWR,  SIGXCPU, SIGXFSZ, SIGSTKFLT};

// The preparation steps, in order: the signals above ignored, SIGCHLD to
// its default, the termination bridge opened, its handler installed for the
// terminating signals and those unblocked, and the process made a child
// subreaper. Returns the termination bridge, which the process keeps to its
// end, the fatal report included.
Result<std::shared_ptr<SignalBridge>> prepare_worker_process();

// The start-up transaction, then the accept loop, after the preparation
// that gave `termination`. Returns only with an error.
Status run_worker(const WorkerArgs& args, const ProcessRoots& roots, const std::shared_ptr<SignalBridge>& termination);

// The whole program: parse, run, report. Returns the exit status.
int worker_main(int argc, char** argv, const ProcessRoots& roots);

}  // namespace vorsa
