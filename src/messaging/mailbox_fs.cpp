/*
 * Splits mailbox file names at their last dot and reads UUIDs from the part before it; a name that
 * does not fit yields none instead of an error.
 */
#include "messaging/mailbox_fs.hpp"

#include "lib/base/utf8.hpp"

namespace vorsa {

std::optional<std::string_view> file_extension(std::string_view name) {
  // Only the last dot counts: "a.json.tmp" has the extension "tmp", and "a." has an empty
  // extension, not none.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view file_stem(std::string_view name) {
  if (!file_extension(name)) return name;
  return name.substr(0, name.rfind('.'));
}

std::optional<Uuid> json_file_uuid(std::string_view name) {
  if (!has_json_extension(name)) return std::nullopt;
  return stem_uuid(name);
}

std::optional<Uuid> stem_uuid(std::string_view name) {
  std::string_view stem = file_stem(name);
  if (!is_valid_utf8(stem)) return std::nullopt;
  auto id = Uuid::parse(stem);
  if (!id) return std::nullopt;
  return *id;
}

std::string shown(std::string_view path) { return lossy_utf8(path); }

}  // namespace vorsa
