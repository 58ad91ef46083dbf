#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Status cmd_doctor(const Invocation&, const std::monostate&) { return not_available_yet("doctor"); }

}  // namespace

CommandRow doctor_command() {
  return {CommandId::doctor, {.name = "doctor", .about = "Check vorsa's environment/config for problems"}, fill_nothing, run_with<std::monostate, cmd_doctor>};
}

}  // namespace vorsa
