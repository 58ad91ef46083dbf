#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Status cmd_profiles(const Invocation&, const std::monostate&) { return not_available_yet("profiles"); }

}  // namespace

CommandRow profiles_command() {
  return {CommandId::profiles, {.name = "profiles", .about = "List configured profiles"}, fill_nothing, run_with<std::monostate, cmd_profiles>};
}

}  // namespace vorsa
