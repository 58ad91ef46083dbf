/*
 * Works out starting values from the terminal and the command words. The two size functions are
 * independent of each other, while quick_launch_choice falls back on tag_from_word when the words
 * name neither an engine nor a shortcut.
 */
#include "vo/start_choices.hpp"

#include <unistd.h>

#include "lib/base/ascii.hpp"
#include "lib/base/path.hpp"
#include "vo/attach/terminal_guard.hpp"

namespace vorsa {

std::pair<uint16_t, uint16_t> attach_content_size(uint16_t rows, uint16_t cols) {
  // The defaults apply before the status row is taken off: 0 x 0 becomes 24 x 80, hence 23 content
  // rows, which attached_size may lower further.
  const WindowSize content{content_rows(rows == 0 ? uint16_t{24} : rows), cols == 0 ? uint16_t{80} : cols};
  const WindowSize fits = attached_size(content, false);
  return {fits.rows, fits.cols};
}

std::optional<std::pair<uint16_t, uint16_t>> stdin_terminal_size() {
  if (::isatty(STDIN_FILENO) != 1) return std::nullopt;
  const auto size = query_window_size(STDIN_FILENO);
  if (!size) return std::nullopt;
  return std::pair<uint16_t, uint16_t>{size->rows, size->cols};
}

std::string tag_from_word(std::string_view word) {
  std::string_view name = word;
  // For example, "/usr/bin/my tool" gives the name "my tool" and the tag "my-tool".
  auto parts = path_components(word);
  if (!parts.empty() && parts.back().kind == PathComponentKind::normal) name = parts.back().text;
  std::string tag;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool kept = is_ascii_alnum(name[i]) || c == '.' || c == '_';
      tag += kept ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One '-' for the whole character: skip its continuation bytes.
    tag += '-';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return tag.empty() ? "cmd" : tag;
}

QuickLaunchChoice quick_launch_choice(const Config& config, const std::vector<std::string>& rest) {
  QuickLaunchChoice choice;
  if (rest.empty()) {
    choice.tag = "main";
    return choice;
  }
  // With three or more words even an engine's name is taken as the start of a command.
  if (rest.size() <= 2) {
    const std::string& first = rest[0];
    // A single word serves as both the name looked up and the tag.
    const std::string& tag = rest.size() == 2 ? rest[1] : first;
    if (config.engines.count(first)) {
      choice.tag = tag;
      choice.engine = first;
      return choice;
    }
    if (auto it = config.shortcuts.find(first); it != config.shortcuts.end()) {
      choice.tag = tag;
      choice.engine = it->second.engine;
      choice.profile = it->second.profile;
      return choice;
    }
  }
  choice.tag = tag_from_word(rest[0]);
  choice.command = rest;
  return choice;
}

}  // namespace vorsa
