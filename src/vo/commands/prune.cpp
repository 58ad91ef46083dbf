#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Status cmd_prune(const Invocation&, const std::monostate&) { return not_available_yet("prune"); }

}  // namespace

CommandRow prune_command() {
  return {CommandId::prune, {.name = "prune", .about = "Remove dead, unreclaimable session records and their durable history"}, fill_nothing, run_with<std::monostate, cmd_prune>};
}

}  // namespace vorsa
