/*
 * Splits a path into components and builds equality, the prefix test, the parent and the file name
 * on that one split, so they agree on which spellings match. The components and the file name are
 * views into the caller's bytes and must not outlive them. path_join works on the raw text instead
 * and collapses nothing.
 */
#include "lib/base/path.hpp"

namespace vorsa {

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  size_t i = 0;
  if (path_is_absolute(path)) {
    out.push_back({PathComponentKind::root, path.substr(0, 1)});
  }
  bool first = true;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i, end - i);
    if (name == ".") {
      // Only the first name of a relative path can get here: "././a" gives "." and "a", while
      // "/./a" gives the root and "a".
      if (first && out.empty()) out.push_back({PathComponentKind::cur_dir, name});
    } else if (name == "..") {
      out.push_back({PathComponentKind::parent_dir, name});
    } else if (!name.empty()) {
      out.push_back({PathComponentKind::normal, name});
    }
    if (!name.empty()) first = false;
    // After the last name this is size() + 1, which ends the loop.
    i = end + 1;
  }
  return out;
}

bool path_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_starts_with(std::string_view path, std::string_view base) {
  auto p = path_components(path);
  auto b = path_components(base);
  if (b.size() > p.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (!(p[i] == b[i])) return false;
  }
  return true;
}

std::string path_join(std::string_view base, std::string_view rel) {
  if (path_is_absolute(rel) || base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

namespace {
std::string rebuild(const std::vector<PathComponent>& comps, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const auto& c = comps[i];
    if (c.kind == PathComponentKind::root) {
      out.push_back('/');  // only ever the first component
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(c.text);
  }
  return out;
}
}  // namespace

std::optional<std::string> path_parent(std::string_view path) {
  auto comps = path_components(path);
  if (comps.empty() || comps.back().kind == PathComponentKind::root) return std::nullopt;
  // Rebuilding also normalises: "a//b/./c/" gives "a/b", and "/a" gives "/".
  return rebuild(comps, comps.size() - 1);
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  auto comps = path_components(path);
  if (comps.empty() || comps.back().kind != PathComponentKind::normal) return std::nullopt;
  return comps.back().text;
}

}  // namespace vorsa
