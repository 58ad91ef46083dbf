// The `vo` entry: make sure the standard descriptors are open, prepare the
// process for child management, rewrite the two shorthand forms, parse
// (nothing touches the disk before the command line is known to be good),
// then run exactly one handler and turn its outcome into the exit status.
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/sys/fd.hpp"
#include "vo/commands/command_table.hpp"
#include "vo/entry.hpp"
#include "vo/output.hpp"

namespace {

int report(const vorsa::Error& e) {
  vorsa::print_error(e);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Before anything is opened: a socket that became descriptor 0 or 2
    // would be read as keys or written with messages.
    if (auto st = vorsa::ensure_standard_descriptors(); !st) return report(st.error());
    if (auto st = vorsa::prepare_process_signals(); !st) return report(st.error());

    std::vector<std::string> args(argv, argv + argc);
    const vorsa::Cli cli = vorsa::parse_cli_or_exit(vorsa::rewrite_arguments(std::move(args)));

    // Every command, `completions` and `hotkeys` included, runs with the
    // runtime and state roots and their `sessions` directories in place.
    auto paths = vorsa::Paths::discover();
    if (!paths) return report(paths.error());
    vorsa::Invocation inv{.json = cli.json, .paths = std::move(*paths), .roots = vorsa::program_process_roots()};

    const vorsa::Commands command = cli.command ? *cli.command : vorsa::Commands::of<vorsa::CommandId::list>({});
    // A reader of our output that went away ends the client quietly: it
    // took what it wanted (`vo capture | head -1`).
    if (auto st = vorsa::run_command(inv, command); !st) {
      // What the command printed (a report, a list) comes before its failure,
      // which is what is reported.
      (void)vorsa::finish_output();
      return vorsa::reader_went_away(st.error()) ? 0 : report(st.error());
    }
    if (auto st = vorsa::finish_output(); !st) return vorsa::reader_went_away(st.error()) ? 0 : report(st.error());
    return 0;
  } catch (const std::exception& e) {
    return report(vorsa::Error(e.what()));
  }
}
