#include "worker/workload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "lib/base/path.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/pty.hpp"
#include "worker/service_threads.hpp"

extern char** environ;

namespace vorsa {

namespace {

bool names_var(const std::string& e, const std::string& name) {
  return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
}

// Sets or replaces NAME=value, keeping the entry's place when it existed.
// Values may be launch secrets: the entry is built in one buffer, a
// replaced entry is wiped first, and `env` has room reserved, so no buffer
// that held a value is freed unwiped.
void set_var(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return names_var(e, name); });
  if (it != env.end()) {
    zero_fill(*it);
    it->swap(entry);
  } else {
    env.push_back(std::move(entry));
  }
  zero_fill(entry);  // a moved-from short string keeps its bytes
}

std::string own_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::vector<std::string> workload_environment(const SessionRecord& record, const LaunchEnvironment& launch,
                                              const std::vector<std::string>& base,
                                              const std::string& worker_executable) {
  // Room for every entry up front: a vector that grows moves short strings
  // by copying and frees the old storage with their bytes in it.
  std::vector<std::string> env;
  env.reserve(base.size() + launch.size() + 4);
  env.assign(base.begin(), base.end());
  for (const auto& [name, value] : launch) set_var(env, name, value);
  set_var(env, "VORSA_SESSION_ID", record.id.to_string());
  set_var(env, "VORSA_WORKSPACE", record.workspace);
  set_var(env, "VORSA_TAG", record.tag);
  if (!worker_executable.empty()) {
    if (auto dir = path_parent(worker_executable)) {
      // In front of the PATH the launch asked for, else the worker's own.
      const std::optional<std::string> path = env_value(env, "PATH");
      set_var(env, "PATH", *dir + ":" + path.value_or(std::string()));
    }
  }
  // Removals come last. The kept entries move into a vector of their own
  // and every string left behind is wiped (removed ones and moved-from
  // short ones alike).
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& e : env) {
    const bool removed = std::any_of(record.env_unset.begin(), record.env_unset.end(),
                                     [&](const std::string& name) { return names_var(e, name); });
    if (!removed) out.push_back(std::move(e));
    zero_fill(e);
  }
  return out;
}

Result<Child> spawn_workload_process(const SessionRecord& record, const LaunchEnvironment& launch, UniqueFd slave,
                                     UniqueFd cgroup_procs) {
  if (record.command.empty()) return Error("empty workload command", ErrorKind::invalid_input);

  SpawnPlan plan;
  plan.program = record.command[0];
  plan.args.assign(record.command.begin() + 1, record.command.end());
  std::vector<std::string> base;
  for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  plan.env = workload_environment(record, launch, base, own_executable());
  // The launch variables may hold secrets: wipe the plan's copy once the
  // child has its own.
  const ScopeExit wipe([&env = *plan.env] {
    for (auto& e : env) zero_fill(e);
  });
  const std::optional<std::string> path = env_value(*plan.env, "PATH");
  plan.candidates = program_candidates(plan.program, path ? &*path : nullptr);
  plan.cwd = record.cwd;
  plan.new_session = true;
  plan.terminal = slave.get();
  plan.cgroup_procs = cgroup_procs.get();

  auto child = Child::spawn(plan);
  if (!child) {
    // Whatever step failed, the workload's start failure reads as the
    // system error under one name.
    Error e = std::move(child).error();
    return (e.os_errno() != 0 ? Error::os(e.os_errno()) : std::move(e)).context("spawn workload");
  }
  return child;
}

Result<StartedWorkload> start_workload(const SessionRecord& record, PrivateEnvironment& launch, TerminalSize size,
                                       const std::optional<Cgroup>& cgroup, ChildSlot& slot) {
  const ScopeExit wipe([&launch] { launch.wipe(); });
  PtyPair pty = TRY(open_pty(size.rows, size.cols));
  StartedWorkload started;
  started.kept_master.reset(::fcntl(pty.master.get(), F_DUPFD_CLOEXEC, 0));
  if (!started.kept_master) return Error::os(errno);
  started.reader_master = std::move(pty.master);

  UniqueFd procs;
  if (cgroup) procs = TRY(cgroup->open_procs());
  Child workload = TRY(spawn_workload_process(record, launch.vars(), std::move(pty.slave), std::move(procs)));
  launch.wipe();  // the secrets are no longer needed
  started.pid = workload.pid();
  // Not reaped before the slot has it: the pid is still the workload's.
  if (auto ticks = process_start_time_ticks(started.pid)) started.start_time_ticks = *ticks;
  {
    MutexLock lock(slot.mutex);
    slot.child.emplace(std::move(workload));
  }
  if (cgroup) TRY(cgroup->release_anchor());
  return started;
}

}  // namespace vorsa
