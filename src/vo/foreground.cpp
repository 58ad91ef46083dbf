/*
 * Filters a foreground name by exact comparison, first against a fixed shell list, then against
 * the session's own command.
 */
#include "vo/foreground.hpp"

#include <array>
#include <string_view>

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

std::optional<std::string> foreground_override(const std::vector<std::string>& command,
                                               const std::optional<std::string>& foreground) {
  if (!foreground) return std::nullopt;
  const std::string& name = *foreground;
  constexpr std::array<std::string_view, 8> kShells{"bash", "dash", "fish", "tcsh", "zsh", "ksh", "csh", "sh"};
  for (std::string_view shell : kShells) {
    if (name == shell) return std::nullopt;
  }
  if (!command.empty()) {
    // Directories are ignored: with `/usr/bin/vim` as first word, a foreground of `vim` gives
    // none.
    if (auto own = path_file_name(command.front()); own && lossy_utf8(*own) == name) return std::nullopt;
  }
  return name;
}

}  // namespace vorsa
