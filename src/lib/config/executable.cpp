/*
 * Tests whether a program can be started, either at the one path given or by walking the entries
 * of a PATH value until one holds an executable file.
 */
#include "lib/config/executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/base/path.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

bool is_executable_file(std::string_view path) {
  // The system calls below stop at the first NUL, so a path with one inside would otherwise be
  // tested as its shorter prefix.
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string p(path);
  if (!is_regular_file(p)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

bool executable_available(std::string_view program) {
  const char* path = std::getenv("PATH");
  return executable_on_path(program, path ? std::optional<std::string_view>(path) : std::nullopt);
}

bool executable_on_path(std::string_view program, std::optional<std::string_view> path) {
  if (path_components(program).size() > 1) return is_executable_file(program);
  if (!path) return false;
  std::string_view entries = *path;
  for (;;) {
    size_t colon = entries.find(':');
    // With no colon left, npos makes substr take the rest. "/a::/b" gives "/a", then an empty
    // entry, then "/b".
    std::string_view dir = entries.substr(0, colon);
    if (is_executable_file(path_join(dir, program))) return true;
    if (colon == std::string_view::npos) return false;
    entries.remove_prefix(colon + 1);
  }
}

}  // namespace vorsa
