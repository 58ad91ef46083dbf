// The rows of the command table: one function per subcommand, each in its
// own file (commands/<name>.cpp), declared here from VORSA_VO_COMMANDS
// (args/cli_args.hpp) with the record the row names.
#pragma once

#include "vo/args/cli_args.hpp"
#include "vo/args/command.hpp"

namespace vorsa {

#define VORSA_COMMAND_DECLARATION(name, Record) Command<Record> name##_command();
VORSA_VO_COMMANDS(VORSA_COMMAND_DECLARATION)
#undef VORSA_COMMAND_DECLARATION

// `vo start`, which `vo -` runs too.
Status cmd_start(const Invocation& inv, const StartArgs& args);

}  // namespace vorsa
