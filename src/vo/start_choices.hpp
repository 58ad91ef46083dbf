// What `vo start --attach` and `vo - ...` decide before they start: the
// worker's first terminal size, and the engine, profile, tag and command
// that the words after "-" name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/config/config.hpp"

namespace vorsa {

// The content size an attach client shows for a terminal of `rows` x
// `cols`: a size of 0 counts as 24 rows or 80 columns, from 3 rows up one
// row is kept for the status bar, and no more rows than a session may have
// at that width (attached_size).
std::pair<uint16_t, uint16_t> attach_content_size(uint16_t rows, uint16_t cols);

// The terminal on standard input, when it is one whose size can be read.
std::optional<std::pair<uint16_t, uint16_t>> stdin_terminal_size();

struct QuickLaunchChoice {
  std::string tag;
  std::optional<std::string> engine;
  std::optional<std::string> profile;
  std::vector<std::string> command;  // empty: none
};

// The words after "-": none is tag "main"; one or two words whose first
// names an engine (looked up first) or a shortcut pick that engine (or the
// shortcut's engine and profile) with the second word, else the first, as
// tag; anything else is a command whose tag comes from its first word.
QuickLaunchChoice quick_launch_choice(const Config& config, const std::vector<std::string>& rest);

// The tag a command word gives: its last path component (the whole word
// when it has none), each character other than an ASCII letter, digit, '.'
// or '_' replaced by '-'; "cmd" when that leaves nothing.
std::string tag_from_word(std::string_view word);

}  // namespace vorsa
