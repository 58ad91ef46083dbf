/*
 * Works out the runtime root, the state root and the configuration file from environment
 * variables, and builds the path of each session file by joining names below those roots.
 * Paths::discover resolves all three through root(), then has ensure() make the base directories;
 * the path methods afterwards only join strings and touch no file. Variables and the current
 * directory are read through RootSources, so state_root applies the same rule to another process's
 * environment. The rest turns paths into canonical form, checks tags and limits before they are
 * used, and finds the worker's executable.
 */
#include "lib/session/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "lib/base/ascii.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {
// getcwd fails with ERANGE when the buffer is too small, so the buffer doubles (4096 bytes, then
// 8192) until the path fits; any other error ends the loop.
Result<std::string> current_dir() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      // The buffer is still padded with NUL bytes here; cutting it at the first one keeps them out
      // of every path joined to the result.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Error::os(errno);
    buf.resize(buf.size() * 2);
  }
}

// This process's own environment and working directory.
RootSources own_sources() {
  return RootSources{.variable = [](const char* name) -> std::optional<std::string> {
                       const char* v = std::getenv(name);
                       if (!v) return std::nullopt;
                       return std::string(v);
                     },
                     .current_dir = current_dir};
}

// A VORSA_* override, when set: an absolute value is used unchanged and a
// relative one is joined to the current directory of `sources`, so that
// `VORSA_STATE_DIR=s vo ...` names ./s. An empty value counts as unset: it
// would name the current directory itself and make it private.
Result<std::optional<std::string>> override_variable(const RootSources& sources, const char* name) {
  std::optional<std::string> value = sources.variable(name);
  if (!value || value->empty()) return std::optional<std::string>();
  if (path_is_absolute(*value)) return value;
  auto cwd = sources.current_dir();
  // The current directory is asked for only when the value is relative, so an absolute override
  // still works where the current directory cannot be read.
  if (!cwd) return std::move(cwd).error().context(cat("resolve relative ", name));
  return std::optional<std::string>(path_join(*cwd, *value));
}

std::string must_be_absolute(const char* name, std::string_view value) {
  return cat(name, " must be an absolute path, got ", lossy_utf8(value));
}

// An XDG_* variable, when set, must be absolute, the empty value included:
// there is no falling through to the next source.
Result<std::optional<std::string>> xdg_variable(const RootSources& sources, const char* name) {
  std::optional<std::string> value = sources.variable(name);
  if (value && !path_is_absolute(*value)) return Error(must_be_absolute(name, *value), ErrorKind::invalid_input);
  return value;
}

// HOME, when it names a directory: an empty value counts as unset, and a
// relative one is refused, since it would name another home from every
// working directory.
Result<std::optional<std::string>> home_variable(const RootSources& sources) {
  std::optional<std::string> value = sources.variable("HOME");
  if (!value || value->empty()) return std::optional<std::string>();
  if (!path_is_absolute(*value)) return Error(must_be_absolute("HOME", *value), ErrorKind::invalid_input);
  return value;
}

// One root: the VORSA_* override, else the XDG variable joined with
// `xdg_suffix`, else HOME joined with `home_suffix` (or `fallback` when given).
Result<std::string> root(const RootSources& sources, const char* override_var, const char* xdg_var,
                         std::string_view xdg_suffix, std::string_view home_suffix,
                         std::optional<std::string> fallback) {
  // The order is the precedence, and a bad value stops the search: a relative XDG_STATE_HOME is an
  // error even when HOME would do. With XDG_STATE_HOME=/x and no override the state root is
  // /x/vorsa. The override is taken whole, with no suffix added.
  if (auto v = TRY(override_variable(sources, override_var))) return std::move(*v);
  if (auto v = TRY(xdg_variable(sources, xdg_var))) return path_join(*v, xdg_suffix);
  // Tested before HOME is read, so a root with a fallback resolves even where HOME is unset or
  // relative.
  if (fallback) return *fallback;
  auto home = TRY(home_variable(sources));
  if (!home) return Error("HOME is not set", ErrorKind::not_found);
  return path_join(*home, home_suffix);
}
}  // namespace

// A refused HOME and an unset one both come out as none; the error text is dropped.
std::optional<std::string> home_dir() { return home_variable(own_sources()).value_or(std::nullopt); }

Result<std::string> state_root(const RootSources& sources) {
  return root(sources, "VORSA_STATE_DIR", "XDG_STATE_HOME", "vorsa", ".local/state/vorsa", std::nullopt);
}

Result<Paths> Paths::discover() {
  uid_t euid = ::geteuid();
  const RootSources own = own_sources();
  Paths p;
  // The fallback carries the effective uid, so users do not share one directory: uid 1000 gets
  // /tmp/vorsa-1000. The empty home suffix is never joined, because the fallback is returned
  // first.
  p.runtime_dir = TRY(root(own, "VORSA_RUNTIME_DIR", "XDG_RUNTIME_DIR", "vorsa", "", cat("/tmp/vorsa-", euid)));
  p.state_dir = TRY(state_root(own));
  p.config_file =
      TRY(root(own, "VORSA_CONFIG", "XDG_CONFIG_HOME", "vorsa/config.toml", ".config/vorsa/config.toml", std::nullopt));
  // Runs once all three locations are resolved, so a refused variable returns its error before any
  // directory is made.
  TRY(p.ensure());
  return p;
}

// Stops at the first failure and leaves the directories already made in place.
Status Paths::ensure() const {
  TRY(ensure_private_dir(runtime_dir));
  TRY(ensure_private_dir(runtime_sessions_dir()));
  TRY(ensure_private_dir(state_dir));
  TRY(ensure_private_dir(state_sessions_dir()));
  return ok();
}

std::string Paths::runtime_sessions_dir() const { return path_join(runtime_dir, "sessions"); }
std::string Paths::state_sessions_dir() const { return path_join(state_dir, "sessions"); }
std::string Paths::runtime_session(const Uuid& id) const { return path_join(runtime_sessions_dir(), id.to_string()); }
std::string Paths::state_session(const Uuid& id) const { return path_join(state_sessions_dir(), id.to_string()); }
std::string Paths::socket(const Uuid& id) const { return path_join(runtime_session(id), "control.sock"); }
std::string Paths::worker_lock(const Uuid& id) const { return path_join(runtime_session(id), "worker.lock"); }
std::string Paths::start_lock(const Uuid& id) const { return path_join(runtime_session(id), kStartLockFileName); }
std::string Paths::launch_environment(const Uuid& id) const {
  return path_join(runtime_session(id), kLaunchEnvironmentFileName);
}
std::string Paths::record(const Uuid& id) const { return path_join(state_session(id), kRecordFileName); }
std::string Paths::screen_txt(const Uuid& id) const { return path_join(state_session(id), "screen.txt"); }
std::string Paths::worker_log(const Uuid& id) const { return path_join(state_session(id), "worker.log"); }
std::string Paths::registry_lock() const { return path_join(state_dir, "registry.lock"); }
std::string Paths::retired_sessions_dir() const { return path_join(state_dir, "retired-sessions"); }

std::string Paths::messages_dir_of(std::string_view state_dir) { return path_join(state_dir, "messages"); }

size_t remove_stale_session_temporaries(const Paths& paths, const Uuid& id) {
  return remove_stale_temporaries(paths.state_session(id)) + remove_stale_temporaries(paths.runtime_session(id));
}

namespace {
// Given a null buffer, realpath allocates the result itself, and the caller must free it once it
// is copied.
Result<std::string> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Error::os(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}
}  // namespace

Result<std::string> absolute_path(std::string_view path) {
  if (path_is_absolute(path)) return std::string(path);
  return path_join(TRY(current_dir()), path);
}

// Any failure to resolve the whole path leads to a second try through its parent. If /home/u/link
// points to /data and "new" does not exist, /home/u/link/new becomes /data/new. Only the last
// component may be missing: when the parent does not resolve either, its error is returned.
Result<std::string> canonical_workspace(std::string_view path) {
  const std::string joined = TRY(absolute_path(path));
  auto canonical = canonicalize(joined);
  if (canonical) return canonical;
  auto parent = path_parent(joined);
  auto name = path_file_name(joined);
  if (!parent || !name) return Error("invalid workspace", ErrorKind::invalid_input);
  // realpath refuses an empty string, so an empty parent is resolved as the current directory.
  return path_join(TRY(canonicalize(parent->empty() ? "." : *parent)), *name);
}

std::string canonical_cwd(const std::string& cwd) {
  // A relative path is not resolved, since that would use this process's current directory and not
  // that of the process it was recorded for.
  return path_is_absolute(cwd) ? canonical_workspace(cwd).value_or(cwd) : cwd;
}

Status validate_tag(std::string_view tag) {
  // The size is counted in bytes: 64 pass, 65 are refused.
  if (tag.empty() || tag.size() > 64) return Error("tag must contain 1..64 bytes", ErrorKind::invalid_input);
  for (char c : tag) {
    bool okc = is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
    if (!okc) {
      return Error("tag may contain only ASCII letters, digits, '.', '_' and '-'", ErrorKind::invalid_input);
    }
  }
  return ok();
}

Status validate_limits(const Limits& limits, std::string_view label) {
  // Pairs each limit with the name its error message uses; the pointers refer into `limits`, so
  // nothing is copied.
  const std::pair<const char*, const std::optional<uint64_t>*> fields[] = {
      {"memory_bytes", &limits.memory_bytes},
      {"pids", &limits.pids},
      {"cpu_quota_us", &limits.cpu_quota_us},
      {"cpu_period_us", &limits.cpu_period_us},
  };
  for (const auto& [name, value] : fields) {
    // An absent limit passes; only one that is present and zero is refused.
    if (*value && **value == 0) {
      return Error(cat(label, " ", name, " must be greater than zero"), ErrorKind::invalid_input);
    }
  }
  // Without a quota there is no ratio to check, so a lone period is an error and neither is fine.
  // A quota without a period goes on to the ratio check.
  if (!limits.cpu_quota_us) {
    if (limits.cpu_period_us) {
      return Error(cat(label, " cpu_period_us requires cpu_quota_us"), ErrorKind::invalid_input);
    }
    return ok();
  }
  // Comes after the zero check, so a period that was given is not zero by the time the ratio is
  // computed.
  if (!cpu_quota_percent(limits)) {
    return Error(cat(label, " cpu_quota_us/cpu_period_us ratio is too large"), ErrorKind::invalid_input);
  }
  return ok();
}

Result<std::string> worker_executable() {
  if (const char* v = std::getenv("VORSA_WORKER")) return std::string(v);
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n < 0) return Error::os(errno);
  // readlink writes no terminating NUL; the count it returns is the only mark of where the path
  // ends.
  self.resize(static_cast<size_t>(n));
  if (auto parent = path_parent(self)) {
    std::string candidate = path_join(*parent, "vorsa");
    // For /opt/bin/vo the candidate is /opt/bin/vorsa, which keeps client and worker from the same
    // installation together. A directory of that name does not count.
    if (!parent->empty() && is_regular_file(candidate)) return candidate;
  }
  return std::string("vorsa");
}

}  // namespace vorsa
