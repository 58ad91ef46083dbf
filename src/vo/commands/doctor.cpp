#include <cstdio>
#include <nlohmann/json.hpp>

#include "vo/commands/commands.hpp"
#include "vo/doctor_checks.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// Every check runs and the whole report is printed before a failed check
// fails the command.
Status cmd_doctor(const Invocation& inv, const std::monostate&) {
  const nlohmann::json checks = doctor_checks(inv.paths, inv.roots);
  if (inv.json) {
    print_json_document(doctor_document(checks));
  } else {
    print_text(doctor_text(checks));
  }
  if (!summarize(checks).ok) return Error("one or more doctor checks failed");
  return ok();
}

}  // namespace

Command<std::monostate> doctor_command() {
  return {{.name = "doctor", .about = "Check vorsa's environment/config for problems"}, {}, cmd_doctor};
}

}  // namespace vorsa
