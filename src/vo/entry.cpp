/*
 * Sets the signal dispositions and rewrites shorthand arguments, handing back unmatched ones
 * unchanged.
 */
#include "vo/entry.hpp"

#include <csignal>

#include "lib/base/ascii.hpp"
#include "lib/sys/signals.hpp"

namespace vorsa {

Status prepare_process_signals() {
  TRY(normalize_sigchld_for_child_management());
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &action, nullptr) != 0) return Error::last_os("ignore SIGPIPE");
  return ok();
}

std::vector<std::string> rewrite_arguments(std::vector<std::string> args) {
  // An empty word must leave here, since the digit loop would accept it without testing anything.
  if (args.size() < 2 || args[1].empty()) return args;
  const std::string& first = args[1];
  if (first == "-") {
    args[1] = "quick-launch";
    return args;
  }
  for (char c : first) {
    if (!is_ascii_digit(c)) return args;
  }
  // The insertion invalidates `first`, so it must not be read afterwards.
  args.insert(args.begin() + 1, "quick-attach");
  return args;
}

}  // namespace vorsa
