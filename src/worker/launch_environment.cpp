#include "worker/launch_environment.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/json.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {
namespace {

// Zero-fills every string of a parse tree before it is freed.
void wipe_tree(json::Value& v) {
  zero_fill(v.str);
  for (auto& item : v.items) wipe_tree(item);
  for (auto& m : v.members) wipe_tree(m.value);
}

// The raw bytes, zero-filled on every way out of this scope.
struct SecretBytes {
  std::string bytes;
  ~SecretBytes() { zero_fill(bytes); }
};

// Reads the whole file into `out` without ever reallocating a buffer that
// held secret bytes (a reallocation would free them unwiped).
Status read_secret_file(const std::string& path, std::string& out) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY | O_NOCTTY));
  const struct stat st = TRY(stat_fd(fd.get()));
  size_t capacity = static_cast<size_t>(st.st_size) + 1;
  out.assign(capacity, '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) return Error("launch environment changed while it was read", ErrorKind::protocol);
    size_t n = TRY(read_some(fd.get(), out.data() + len, out.size() - len));
    if (n == 0) break;
    len += n;
  }
  ::explicit_bzero(out.data() + len, out.size() - len);
  out.resize(len);
  return ok();
}

Result<PrivateEnvironment> parse_launch_environment(std::string_view bytes) {
  json::Value tree = TRY(json::parse(bytes));
  const ScopeExit wipe([&tree] { wipe_tree(tree); });
  if (!tree.is_object()) return json::invalid_type(tree, "a map");
  PrivateEnvironment env;
  std::map<std::string, std::string> vars;
  for (auto& m : tree.members) {
    if (!m.value.is_string()) {
      PrivateEnvironment discard(std::move(vars));
      return json::invalid_type(m.value, "a string");
    }
    if (vars.count(m.key) != 0) {
      PrivateEnvironment discard(std::move(vars));
      return json::error_at(m.key_pos, cat("duplicate key `", m.key, "`"));
    }
    vars.emplace(m.key, std::move(m.value.str));
  }
  return PrivateEnvironment(std::move(vars));
}

}  // namespace

void zero_fill(std::string& s) {
  // The whole buffer, not just the current length: a string whose value
  // was moved out keeps the old bytes of a short value in its own buffer.
  ::explicit_bzero(s.data(), s.capacity());
  s.clear();
}

PrivateEnvironment& PrivateEnvironment::operator=(PrivateEnvironment&& o) noexcept {
  if (this != &o) {
    wipe();
    vars_ = std::move(o.vars_);
    o.vars_.clear();
  }
  return *this;
}

void PrivateEnvironment::wipe() {
  for (auto& [name, value] : vars_) zero_fill(value);
  vars_.clear();
}

Result<PrivateEnvironment> consume_launch_environment(const std::string& path, PrivateEnvironment record_env) {
  SecretBytes raw;
  if (auto st = read_secret_file(path, raw.bytes); !st) {
    if (st.error().is_os(ENOENT)) return record_env;
    return std::move(st).error().context(cat("read private launch environment ", path));
  }
  auto parsed = parse_launch_environment(raw.bytes);
  if (!parsed) return std::move(parsed).error().context(cat("parse private launch environment ", path));
  if (::unlink(path.c_str()) != 0) {
    return Error::last_os(cat("remove consumed launch environment ", path));
  }
  // record_env and raw are wiped as they go out of scope.
  return std::move(parsed).value();
}

}  // namespace vorsa
