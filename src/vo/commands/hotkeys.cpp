/*
 * Prints a fixed key summary to standard output, whether or not --json is given. The text is a
 * literal kept apart from the attach client's key handling, so a key changed there must be changed
 * here too.
 */
#include <cstdio>

#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

// The user's summary of the attach client's Ctrl-b keys.
constexpr std::string_view kHotkeys =
    "Attach-mode hotkeys (press Ctrl-b, then one of these):\n"
    "\n"
    "  n / p    next / previous session in this workspace\n"
    "  N / P    next / previous session, across all workspaces\n"
    "  Ctrl-b 1..9 jumps to that number from the status bar\n"
    "  1-9      jump to that number after Ctrl-b\n"
    "  l        toggle back to the last session you were on\n"
    "  d        detach\n"
    "\n"
    "Any other key after Ctrl-b is forwarded through untouched.\n";

Status cmd_hotkeys(const Invocation&, const std::monostate&) {
  // The view is written by its length, so nothing depends on a terminating NUL.
  std::fwrite(kHotkeys.data(), 1, kHotkeys.size(), stdout);
  return ok();
}

}  // namespace

Command<std::monostate> hotkeys_command() {
  return {{.name = "hotkeys", .about = "Print the attach-mode keyboard shortcuts (Ctrl-b prefix, detach)"},
          {},
          cmd_hotkeys};
}

}  // namespace vorsa
