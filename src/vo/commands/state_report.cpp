#include <cstdio>
#include <cstdlib>

#include "lib/protocol/control_client.hpp"
#include "lib/protocol/worker_reach.hpp"
#include "vo/calling_session.hpp"
#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

// The worker checks the word, stores it with the time in the record and
// answers with the record, which is not needed here.
Status cmd_state_report(const Invocation& inv, const StateReportArgs& args) {
  const auto session = TRY(calling_session(inv.paths));
  if (!session) {
    std::fputs("vo state-report: not inside an vorsa session (VORSA_SESSION_ID not set)\n", stderr);
    std::exit(1);
  }
  // A session that has ended is named as such, not met with a failed connect.
  TRY(check_worker_reachable(*session));
  TRY(rpc(*session, op::ReportState{std::string(enum_name(args.state))}));
  return ok();
}

}  // namespace

Command<StateReportArgs> state_report_command() {
  return {{.name = "state-report",
           .about = "Push the current session's semantic agent state, for a hook script to call from inside it (see "
                    "`vo state-report --help`)"},
          {arg::choice(&StateReportArgs::state,
                       {.value_name = "STATE",
                        .required = true,
                        .help = "idle: the agent finished its turn and is resting, nothing outstanding. waiting: "
                                "blocked on a prompt/question and needs the user. working: actively "
                                "producing/thinking. Matches Zembrel's SessionAgentState vocabulary "
                                "(Idle/WaitingForInput/Working) one for one"})},
          cmd_state_report};
}

}  // namespace vorsa
