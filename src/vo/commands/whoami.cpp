/*
 * Prints the identity of the session the command runs in, as JSON or as text lines, from its
 * record alone and without asking the worker. Outside a session it exits with status 1, so a
 * script can test for one by the exit code.
 */
#include <cstdio>
#include <cstdlib>

#include "lib/base/json.hpp"
#include "lib/session/registry.hpp"
#include "vo/calling_session.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

Status cmd_whoami(const Invocation& inv, const std::monostate&) {
  const auto session = TRY(calling_session(inv.paths));
  if (!session) {
    // With --json nothing is printed at all, and the exit status alone carries the answer.
    if (!inv.json) std::fputs("not inside an vorsa session\n", stderr);
    std::exit(1);
  }
  const SessionRecord& r = *session;
  if (inv.json) {
    print_json_document(TRY(to_ordered_json(public_session_record(r))));
    return ok();
  }
  std::string out = cat("id: ", r.id.to_string(), "\n", "selector: ", r.selector(), "\n", "engine: ", r.engine, "\n");
  if (r.profile) out += cat("profile: ", *r.profile, "\n");
  // The recorded phase: whether the worker still lives is status's question.
  out += cat("state: ", phase_name(r.phase), "\n");
  print_text(out);
  return ok();
}

}  // namespace

Command<std::monostate> whoami_command() {
  return {{.name = "whoami", .about = "Print the current session's identity (workspace/tag/engine/profile)"},
          {},
          cmd_whoami};
}

}  // namespace vorsa
