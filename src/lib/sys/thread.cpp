/*
 * Backs the start_thread template with its non-template parts: naming the new thread and passing
 * the text of an escaped exception to a process-wide log function. That function sits in an
 * atomic, so it can be replaced while other threads load it. The scheduling and CPU-count calls
 * stand apart and share no state with this.
 */
#include "lib/sys/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "lib/sys/fd.hpp"

namespace vorsa {
namespace {

void log_to_stderr(std::string_view text) {
  std::string line = cat(program_invocation_short_name, ": ", text, "\n");
  (void)write_all(2, line);  // a failure has nowhere else to go
}

std::atomic<ThreadFailureLog> failure_log{log_to_stderr};

}  // namespace

Status set_batch_scheduling(bool batch) {
  // Both policies accept only priority 0, so the zeroed parameter is required.
  const sched_param param{};
  if (::sched_setscheduler(0, batch ? SCHED_BATCH : SCHED_OTHER, &param) != 0) {
    return Error::last_os(batch ? "set batch scheduling" : "set normal scheduling");
  }
  return ok();
}

uint32_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

// A null log restores standard error, so the stored pointer can be called unchecked.
void set_thread_failure_log(ThreadFailureLog log) { failure_log.store(log ? log : log_to_stderr); }

namespace detail {

std::string thread_name(std::string_view role) {
  std::string name = cat("vorsa-", role);
  // The kernel's limit is 16 bytes with the terminator, and pthread_setname_np refuses a longer
  // name outright: "vorsa-connection" becomes "vorsa-connectio".
  if (name.size() > 15) name.resize(15);
  return name;
}

void name_this_thread(const std::string& role) { pthread_setname_np(pthread_self(), thread_name(role).c_str()); }

void report_thread_failure(const std::string& role, std::string_view what) {
  failure_log.load()(cat(role, " thread ended by an exception: ", what));
}

}  // namespace detail
}  // namespace vorsa
