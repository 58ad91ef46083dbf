#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Status cmd_whoami(const Invocation&, const std::monostate&) { return not_available_yet("whoami"); }

}  // namespace

CommandRow whoami_command() {
  return {CommandId::whoami, {.name = "whoami", .about = "Print the current session's identity (workspace/tag/engine/profile)"}, fill_nothing, run_with<std::monostate, cmd_whoami>};
}

}  // namespace vorsa
