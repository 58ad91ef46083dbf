// How a problem in config.toml is reported: its position, the offending
// line and a row of carets under the key or value, then the message; a
// repeated key named with the table it is repeated in.
#pragma once

#include <toml++/toml.h>

#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace vorsa {

// A key path as written in TOML: its keys joined with ".", each one that is
// not a bare key quoted.
std::string toml_display_key_path(std::span<const std::string> path);

// Whether toml++ knows where `r` lies.
bool toml_region_known(const toml::source_region& r);

// "TOML parse error at line L, column C", the line under a gutter with its
// number, carets under `at` (to the end of the line when `at` spans lines),
// then `message`.
std::string toml_position_report(std::string_view text, const toml::source_region& at, std::string_view message);

// The text of a single-line value as written (used to show datetimes);
// empty when it spans lines or its place is not known.
std::string toml_source_text(std::string_view text, const toml::source_region& r);

// The report of toml++'s failure to parse `text` (invalid_input). toml++
// words a repeated key relative to the table it is in; the report names
// the key and that table wherever the text tells them for certain.
Error toml_parse_error_report(std::string_view text, const toml::parse_error& e);

}  // namespace vorsa
