// Paths as byte strings, compared component by component.
//
// A path is any byte string (no UTF-8 requirement). Splitting follows one
// rule everywhere: repeated "/" collapse, a "." inside the path is dropped
// (a leading "." of a relative path stays as the current-directory
// component), ".." is kept as it is, and a trailing "/" is ignored. So
// "a//b/./c/" and "a/b/c" are the same path, while "./a" and "a" are not.
// std::filesystem::path compares and splits by other rules; do not mix them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorsa {

enum class PathComponentKind { root, cur_dir, parent_dir, normal };

struct PathComponent {
  PathComponentKind kind;
  std::string_view text;  // "/" for the root, "." / ".." / the name otherwise
  bool operator==(const PathComponent& o) const { return kind == o.kind && text == o.text; }
};

std::vector<PathComponent> path_components(std::string_view path);

inline bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Component-wise equality and prefix test ("/a/bc" does not start with "/a/b").
bool path_equal(std::string_view a, std::string_view b);
bool path_starts_with(std::string_view path, std::string_view base);

// `rel` appended to `base` with one "/"; an absolute `rel` replaces `base`.
std::string path_join(std::string_view base, std::string_view rel);

// Everything but the last component, rebuilt from the components; none for
// "/" and "" (the parent of a bare name is the empty path).
std::optional<std::string> path_parent(std::string_view path);
// The last component when it is a name; none for "/", "." and "..".
std::optional<std::string_view> path_file_name(std::string_view path);

}  // namespace vorsa
