// Every thread of both programs starts through start_thread.
//
// It names the new thread "vorsa-<role>" (cut to the kernel's 15 bytes) and
// runs the body under a last-resort catch. An exception that escapes the
// body ends that thread alone: its stack has been unwound, so what it held
// is released by its guards (a connection thread's socket is closed and its
// slot freed); one diagnostic line "<role> thread ended by an exception:
// <what>" goes to the program's thread failure log; the process goes on.
// A thread others wait for (the lifecycle) then never does its part: the
// line says which thread it was. Without the catch, std::terminate would end
// the whole process with no word of the thread, and a detached thread's
// stack would not even be unwound first.
//
// Thread cancellation (the unwinding of pthread_exit) is not an error and
// passes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "lib/base/error.hpp"

namespace vorsa {

// Writes one diagnostic line's text; the log adds its own prefix and newline.
using ThreadFailureLog = void (*)(std::string_view text);

// Where the line of an escaped exception goes. Each program's main sets it
// once, before its first thread (the worker: its log). Until then it goes to
// standard error as "<program name>: <text>\n" in one write.
void set_thread_failure_log(ThreadFailureLog log);

namespace detail {
// "vorsa-<role>", cut to 15 bytes.
std::string thread_name(std::string_view role);
void name_this_thread(const std::string& role);
void report_thread_failure(const std::string& role, std::string_view what);
}  // namespace detail

// Puts the calling thread under SCHED_BATCH (`batch`) or back under the
// normal policy. A batch thread that is woken does not preempt the thread
// running on its CPU: it runs once that one sleeps or its slice ends. Nice
// value and CPU share are unchanged. Only the calling thread changes; what
// it starts afterwards inherits the policy.
Status set_batch_scheduling(bool batch);

// The CPUs this process may run on (at least 1).
uint32_t usable_cpus();

// Starts `body` (any callable, move-only ones included) on a new thread as
// described above. The thread is neither joined nor detached here. A thread
// that cannot be made fails with "spawn <role> thread" over the system error;
// `body` is then destroyed unrun, so what it owns is released.
template <typename F>
Result<std::thread> start_thread(std::string_view role, F body) {
  try {
    return std::thread([role = std::string(role), body = std::move(body)]() mutable {
      detail::name_this_thread(role);
      try {
        body();
#if defined(__GLIBCXX__)
      } catch (abi::__forced_unwind&) {
        throw;
#endif
      } catch (const std::exception& e) {
        detail::report_thread_failure(role, e.what());
      } catch (...) {
        detail::report_thread_failure(role, "an exception of unknown type");
      }
    });
  } catch (const std::system_error& e) {
    return Error::os(e.code().value()).context(cat("spawn ", role, " thread"));
  }
}

}  // namespace vorsa
