// One function per subcommand, each in its own file, returning the
// subcommand's row of the command table.
#pragma once

#include "vo/args/command_table.hpp"

namespace vorsa {

CommandRow start_command();
CommandRow list_command();
CommandRow snapshot_command();
CommandRow attach_command();
CommandRow send_command();
CommandRow capture_command();
CommandRow status_command();
CommandRow kill_command();
CommandRow forget_command();
CommandRow prune_command();
CommandRow rename_command();
CommandRow engines_command();
CommandRow profiles_command();
CommandRow launch_spec_command();
CommandRow launch_exec_command();
CommandRow doctor_command();
CommandRow whoami_command();
CommandRow state_report_command();
CommandRow message_command();
CommandRow watch_command();
CommandRow transcript_command();
CommandRow completions_command();
CommandRow hotkeys_command();
CommandRow quick_attach_command();
CommandRow quick_launch_command();

// `vo start`, which `vo -` runs too.
Status cmd_start(const Invocation& inv, const StartArgs& args);

// Fill of the commands that take no arguments of their own.
inline Result<CommandArgs> fill_nothing(const Matches&) { return CommandArgs{}; }

}  // namespace vorsa
