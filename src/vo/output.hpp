// What the commands print on standard output. The entry flushes it and
// reports a failed flush, so a write lost to a closed pipe is not success.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace vorsa {

struct Paths;

void print_out(std::string_view text);

// A whole document: pretty, two-space indent, keys in the value's order
// (sorted for nlohmann::json), and a final newline.
void print_json_document(const nlohmann::json& document);

// The session listing of `vo snapshot` and `vo list --json`: every record,
// or only the live ones with `running`, as one JSON document.
Status print_session_listing(const Paths& paths, bool running);

// `text` followed by spaces up to `width` characters (code points); longer
// text is left whole.
std::string pad_right(std::string_view text, size_t width);

}  // namespace vorsa
