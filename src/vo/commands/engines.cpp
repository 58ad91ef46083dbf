#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Status cmd_engines(const Invocation&, const std::monostate&) { return not_available_yet("engines"); }

}  // namespace

CommandRow engines_command() {
  return {CommandId::engines, {.name = "engines", .about = "List configured/discovered engines"}, fill_nothing, run_with<std::monostate, cmd_engines>};
}

}  // namespace vorsa
