// The parts of a mailbox file's name, and paths as messages show them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"

namespace vorsa {

// The text after the last "." of a name, none when the name has no "." or
// only a leading one (".json" has no extension).
std::optional<std::string_view> file_extension(std::string_view name);
// The name without its extension.
std::string_view file_stem(std::string_view name);
// The UUID (of any spelling) that the name's stem spells, if it is UTF-8.
std::optional<Uuid> stem_uuid(std::string_view name);
// The same for a name with the extension "json" only.
std::optional<Uuid> json_file_uuid(std::string_view name);
inline bool has_json_extension(std::string_view name) { return file_extension(name) == "json"; }

// A path as shown in a message (invalid UTF-8 replaced).
std::string shown(std::string_view path);

}  // namespace vorsa
