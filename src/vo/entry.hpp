// Steps of the `vo` entry that run before parsing.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace vorsa {

// SIGCHLD back to its default disposition (the client waits for the
// workers it starts), SIGPIPE ignored (a closed reader of our output or a
// vanished peer socket is an error value, not a killed client).
Status prepare_process_signals();

// The two shorthand forms, judged on the first argument after the program
// name only: "-" becomes `quick-launch` with the rest of the words; a word of
// ASCII digits becomes `quick-attach` followed by that word and the rest.
std::vector<std::string> rewrite_arguments(std::vector<std::string> args);

}  // namespace vorsa
