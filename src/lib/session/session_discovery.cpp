#include "lib/session/session_discovery.hpp"

#include <unistd.h>

#include <cstdlib>

#include "lib/base/ascii.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr int kMaxAncestors = 64;

// The session that one value of VORSA_SESSION_ID names: valid UTF-8 and,
// trimmed of surrounding white space, a UUID. The process's own variable
// and its ancestors' entries are read by this one rule.
std::optional<Uuid> named_session(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = trim_ascii_whitespace(value);
  if (trimmed.empty()) return std::nullopt;
  auto id = Uuid::parse(trimmed);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

std::optional<Uuid> session_in(const ProcessEnviron& env) {
  std::optional<Uuid> found;
  env.each([&](std::string_view name, std::string_view value) {
    if (name == "VORSA_SESSION_ID") found = named_session(value);
    return found.has_value();
  });
  return found;
}

namespace {

// Whether the state root that ancestor `pid`'s environment names is the
// directory `state_dir`: the same file, so that two spellings of one
// directory (a symbolic link, a relative override) agree. A root that
// cannot be resolved or looked at is not ours.
bool names_state_root(int64_t pid, const ProcessEnviron& env, std::string_view state_dir) {
  const std::string proc = cat("/proc/", pid);
  const RootSources sources{
      .variable = [&](const char* name) { return env.variable(name); },
      // The magic link stands for the ancestor's directory; stat follows it.
      .current_dir = [&]() -> Result<std::string> { return proc + "/cwd"; },
  };
  auto theirs = state_root(sources);
  if (!theirs) return false;
  auto a = stat_entry(*theirs);
  auto b = stat_entry(std::string(state_dir));
  if (!a || !*a || !b || !*b) return false;
  return file_identity(**a) == file_identity(**b);
}

}  // namespace

std::optional<Uuid> discover_session_id(std::string_view state_dir) {
  return discover_session_id_from(::getenv("VORSA_SESSION_ID"), ::getppid(), state_dir);
}

std::optional<Uuid> discover_session_id_from(const char* env_value, int64_t first_ancestor,
                                             std::string_view state_dir) {
  if (env_value) {
    if (auto id = named_session(env_value)) return id;
  }
  int64_t pid = first_ancestor;
  for (int examined = 0; examined < kMaxAncestors && pid > 0; ++examined) {
    if (auto env = read_process_environ(pid)) {
      if (auto id = session_in(*env)) {
        if (!names_state_root(pid, *env, state_dir)) return std::nullopt;
        return id;
      }
    }
    auto parent = proc_ppid(pid);
    if (!parent || static_cast<int64_t>(*parent) == pid) break;
    pid = *parent;
  }
  return std::nullopt;
}

std::optional<uint32_t> proc_ppid(int64_t pid) {
  auto stat = read_process_stat(pid);
  if (!stat || !*stat) return std::nullopt;
  return (*stat)->ppid;
}

}  // namespace vorsa
