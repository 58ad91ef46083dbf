/*
 * Turns the command line into either a text with an exit status or the arguments of a worker, and
 * runs that worker. worker_main drives the sequence: parse, prepare the process, run the session,
 * report the error that ended it. The signal preparation comes before run_worker because the
 * bridge it returns is handed to the start-up. run_worker takes the session's lock before the
 * start-up and moves it into the accept loop's endpoint, so it stays held from one to the other.
 */
#include "worker/worker_main.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "lib/base/integer.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/thread.hpp"
#include "worker/accept_loop.hpp"
#include "worker/control_connection.hpp"
#include "worker/startup.hpp"
#include "worker/termination.hpp"
#include "worker/worker_log.hpp"

namespace vorsa {
namespace {

constexpr std::string_view kAbout = "Independent vorsa PTY worker";
constexpr std::string_view kRowsHelp =
    "Initial PTY row/col count to open the workload's terminal at, already reserved-row-adjusted by "
    "the spawning client (see `reserved_rows` in src/bin/vo). Passed only when the client is about to "
    "attach immediately (`vo start --attach` / `vo -`), so the workload sees its real, final terminal "
    "size from the very first moment it runs instead of starting at a stale default and being resized "
    "out from under it a moment later -- see the doc comment on `run_worker`'s `initial_size` "
    "parameter for why that race matters. Both flags must be given together or not at all";

constexpr std::string_view kTopUsage = "Usage: vorsa <COMMAND>";
constexpr std::string_view kWorkerUsage = "Usage: vorsa worker [OPTIONS] --id <ID>";

std::string top_help() {
  return cat(kAbout, "\n\n", kTopUsage,
             "\n\nCommands:\n"
             "  worker\n"
             "  help    Print this message or the help of the given subcommand(s)\n"
             "\nOptions:\n"
             "  -h, --help     Print help\n"
             "  -V, --version  Print version\n");
}

std::string worker_help() {
  return cat(kWorkerUsage,
             "\n\nOptions:\n"
             "      --id <ID>\n"
             "      --rows <ROWS>\n"
             "          ",
             kRowsHelp,
             "\n"
             "      --cols <COLS>\n"
             "  -h, --help\n"
             "          Print help\n");
}

// The text goes to `err` with status 2, and `args` stays empty, which is how worker_main knows
// that there is nothing to run.
CommandLine usage_error(std::string_view message, std::string_view usage) {
  CommandLine r;
  r.exit_status = 2;
  r.err = cat("error: ", message, "\n\n", usage, "\n\nFor more information, try '--help'.\n");
  return r;
}

CommandLine print(std::string text, int status, bool to_stderr = false) {
  CommandLine r;
  r.exit_status = status;
  (to_stderr ? r.err : r.out) = std::move(text);
  return r;
}

struct OptionSpec {
  std::string_view name;   // "--id"
  std::string_view shown;  // "--id <ID>"
};
// The order matters: parse_worker stores values by position in this table and later reads 0 as the
// id, 1 as the rows and 2 as the columns.
constexpr OptionSpec kOptions[] = {{"--id", "--id <ID>"}, {"--rows", "--rows <ROWS>"}, {"--cols", "--cols <COLS>"}};

// Tokens are handled from left to right and the first help flag or error ends the parse. Values
// are only collected in the loop and converted after it, so the options may come in any order.
CommandLine parse_worker(const std::vector<std::string>& argv, size_t first) {
  std::optional<std::string> values[3];
  for (size_t i = first; i < argv.size(); ++i) {
    std::string_view tok = argv[i];
    if (tok == "-h" || tok == "--help") return print(worker_help(), 0);
    std::string_view name = tok;
    std::optional<std::string_view> inline_value;
    if (tok.starts_with("--")) {
      // Splits at the first '=', so "--rows=24" gives the name "--rows" and the value "24".
      // "--id=" gives an empty value, which counts as supplied and is left to the UUID parser.
      if (auto eq = tok.find('='); eq != std::string_view::npos) {
        name = tok.substr(0, eq);
        inline_value = tok.substr(eq + 1);
      }
    }
    // One past the last index stands for "no such option"; a match in the loop below replaces it.
    size_t which = std::size(kOptions);
    for (size_t k = 0; k < std::size(kOptions); ++k) {
      if (kOptions[k].name == name) which = k;
    }
    if (which == std::size(kOptions)) {
      return usage_error(cat("unexpected argument '", tok, "' found"), kWorkerUsage);
    }
    const OptionSpec& spec = kOptions[which];
    if (values[which]) {
      return usage_error(cat("the argument '", spec.shown, "' cannot be used multiple times"), kWorkerUsage);
    }
    // Only the inline form may carry a value that begins with a dash: "--rows=-5" reaches the
    // number parser, while "--rows -5" is reported as a missing value. For the same reason "--id
    // --help" is an error, not a request for help.
    if (inline_value) {
      values[which] = std::string(*inline_value);
    } else if (i + 1 < argv.size() && !argv[i + 1].starts_with("-")) {
      values[which] = argv[++i];
    } else {
      return usage_error(cat("a value is required for '", spec.shown, "' but none was supplied"), kWorkerUsage);
    }
  }
  if (!values[0]) {
    return usage_error("the following required arguments were not provided:\n  --id <ID>", kWorkerUsage);
  }
  WorkerArgs args;
  auto id = Uuid::parse(*values[0]);
  if (!id) {
    return usage_error(cat("invalid value '", *values[0], "' for '--id <ID>': ", id.error().to_string()), kWorkerUsage);
  }
  args.id = *id;
  std::optional<uint16_t> dims[2];
  // A flag given alone is still checked: "--rows abc" fails, although a valid "--rows 24" without
  // "--cols" has no effect. Index k - 1 shifts rows and columns to 0 and 1.
  for (size_t k = 1; k < 3; ++k) {
    if (!values[k]) continue;
    auto n = parse_u16(*values[k]);
    if (!n) {
      return usage_error(cat("invalid value '", *values[k], "' for '", kOptions[k].shown, "': ", n.error().to_string()),
                         kWorkerUsage);
    }
    dims[k - 1] = *n;
  }
  // The two flags belong together; one alone is accepted and ignored.
  if (dims[0] && dims[1]) args.initial_size = TerminalSize{*dims[0], *dims[1]};
  CommandLine r;
  r.args = std::move(args);
  return r;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& argv) {
  // A call without a subcommand is a usage error, so the help goes to standard error with status
  // 2, unlike an explicit --help.
  if (argv.size() < 2) return print(top_help(), 2, /*to_stderr=*/true);
  std::string_view first = argv[1];
  if (first == "-h" || first == "--help") return print(top_help(), 0);
  if (first == "-V" || first == "--version") return print(cat("vorsa ", kWorkerVersion, "\n"), 0);
  if (first == "worker") return parse_worker(argv, 2);
  if (first == "help") {
    if (argv.size() == 2) return print(top_help(), 0);
    if (argv.size() == 3 && argv[2] == "worker") return print(worker_help(), 0);
    if (argv.size() == 3 && argv[2] == "help") return print(top_help(), 0);
    return usage_error(cat("unrecognized subcommand '", argv[2], "'"), kTopUsage);
  }
  if (first.starts_with("-")) return usage_error(cat("unexpected argument '", first, "' found"), kTopUsage);
  return usage_error(cat("unrecognized subcommand '", first, "'"), kTopUsage);
}

Result<std::shared_ptr<SignalBridge>> prepare_worker_process() {
  // Nothing but an orderly end may end the worker: a signal whose default
  // action would end it either ends the session as SIGTERM does or is
  // ignored. Children get default dispositions back before they exec.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signo : kIgnoredWorkerSignals) {
    if (sigaction(signo, &ignore, nullptr) != 0) return Error::last_os(cat("ignore signal ", signo));
  }
  // With glibc SIGRTMIN and SIGRTMAX are run-time values, so these signals cannot be listed in the
  // constexpr table and get a loop of their own.
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) {
    if (sigaction(signo, &ignore, nullptr) != 0) return Error::last_os(cat("ignore signal ", signo));
  }

  // An ignored SIGCHLD is inherited across exec; the kernel would then discard the exit statuses
  // of children and waitpid would fail with ECHILD.
  TRY(normalize_sigchld_for_child_management());

  // Without SA_RESTART: every blocking call of the worker retries EINTR
  // itself, and an interrupted poll is what lets a loop notice the request.
  std::shared_ptr<SignalBridge> termination = TRY(SignalBridge::open("worker termination"));
  // Must come before the unblocking below: a pending SIGTERM delivered without the handler would
  // take its default action and end the process.
  TRY(termination->install(kTerminatingWorkerSignals, "install signal handler"));
  // The launcher started us with SIGTERM and SIGINT blocked, so a request
  // sent before this point is pending, not lost: it reaches the handler now
  // and the first checkpoint of the start-up cancels the session.
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kTerminatingWorkerSignals) sigaddset(&set, signo);
  // pthread_sigmask returns the error number and does not set errno, hence Error::os(rc) here. The
  // mask belongs to the calling thread and is inherited by the threads it creates afterwards.
  if (int rc = pthread_sigmask(SIG_UNBLOCK, &set, nullptr); rc != 0) {
    return Error::os(rc).context("unblock worker termination signals");
  }
  // Orphans inside the session are re-parented to us: descendant-tree
  // containment and the start-up rollback both rely on it.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Error::last_os("enable child subreaper");
  return termination;
}

Status run_worker(const WorkerArgs& args, const ProcessRoots& roots, const std::shared_ptr<SignalBridge>& termination) {
  const Paths paths = TRY(Paths::discover());
  SessionRecord record = TRY(read_session_record(paths, args.id));
  TRY(ensure_private_dir(paths.runtime_session(args.id)));
  const std::string lock_path = paths.worker_lock(args.id);
  FileLock lock = TRY(FileLock::exclusive(lock_path, true).with_context([&] {
    return cat("worker for ", args.id.to_string(), " is already running");
  }));
  const FileIdentity lock_identity = TRY(trusted_lock_identity(lock_path));  // the lock is dropped on failure

  // Only the public entries stay in the record (and so in every record this
  // worker writes); the full map is set aside as the launch environment.
  PrivateEnvironment full_env(std::move(record.env));
  record.env = public_env_filter(full_env.vars());

  // Armed until disarm(): a failed start-up is rolled back with its error while worker.lock is
  // still held, because `lock` is a local released only on return.
  WorkerStartupGuard guard(paths, record);
  auto started = run_worker_startup(paths, roots, args.initial_size, std::move(full_env), guard, termination);
  if (!started) {
    guard.rollback(started.error());
    return std::move(started).error();  // worker.lock is released as `lock` goes
  }
  guard.disarm();

  std::shared_ptr<WorkerRuntime> runtime = std::move(started->runtime);
  AcceptLoopContext context;
  context.paths = paths;
  context.socket_path = runtime->socket_path;
  context.record_path = runtime->record_path;
  context.runtime_session_dir = runtime->runtime_session_dir;
  // A plain pointer into the runtime; the local `runtime` and the two lambdas below keep its
  // target alive while the accept loop runs.
  context.live_connections = &runtime->live_connections;
  context.session_ending = [runtime] { return runtime->session_ending.load(); };
  context.serve = [runtime](UniqueFd conn) {
    serve_control_connection(std::move(conn), runtime);
    // Counted after the connection has been served, so the number covers finished connections and
    // not open ones.
    runtime->connections_served.fetch_add(1);
  };

  ControlEndpoint endpoint;
  endpoint.listener = std::move(started->listener);
  endpoint.socket_identity = started->socket_identity;
  // From here the endpoint owns the lock, and the identity taken when it was acquired travels with
  // it.
  endpoint.lock.emplace(std::move(lock));
  endpoint.lock_identity = lock_identity;
  return run_accept_loop(context, std::move(endpoint));
}

int worker_main(int argc, char** argv, const ProcessRoots& roots) {
  // A thread's escaped exception is one more line of worker.log.
  set_thread_failure_log(log_worker_line);
  try {
    CommandLine cl = parse_command_line(std::vector<std::string>(argv, argv + argc));
    // No arguments means a text to print: help and version leave through standard output, usage
    // errors through standard error, each with its own status. No signal disposition has been
    // touched at this point.
    if (!cl.args) {
      if (!cl.out.empty()) {
        std::fwrite(cl.out.data(), 1, cl.out.size(), stdout);
        std::fflush(stdout);
      }
      if (!cl.err.empty()) write_stderr_line(cl.err);
      return cl.exit_status;
    }
    auto termination = prepare_worker_process();
    // A failed preparation is folded into the same Status as a failed run, so both are reported by
    // the one line below and end with status 1.
    Status st = termination ? run_worker(*cl.args, roots, *termination) : Status(std::move(termination).error());
    // run_worker returns only with an error: the fatal report.
    write_stderr_line(st ? Error("worker returned without an error").report() : st.error().report());
    return 1;
  } catch (const std::exception& e) {
    write_stderr_line(Error(e.what()).report());
    return 1;
  }
}

}  // namespace vorsa
