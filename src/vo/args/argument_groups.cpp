#include "vo/args/argument_groups.hpp"

#include <string>

namespace vorsa {

ArgSpec json_arg() {
  return {.id = "json", .long_name = "json", .global = true, .help = "Emit machine-readable JSON where applicable"};
}

std::vector<ArgSpec> target_args() {
  return {
      {.id = "selector",
       .value_name = "SESSION",
       .kind = ValueKind::text,
       .help = "Full UUID or an unambiguous UUID prefix"},
      {.id = "workspace", .long_name = "workspace", .value_name = "PATH", .kind = ValueKind::path},
      {.id = "tag", .long_name = "tag", .value_name = "TAG", .kind = ValueKind::text},
  };
}

TargetArgs fill_target(const Matches& m) {
  return {m.optional_text("selector"), m.optional_text("workspace"), m.optional_text("tag")};
}

std::vector<ArgSpec> launch_args() {
  return {
      {.id = "engine", .long_name = "engine", .value_name = "ENGINE", .kind = ValueKind::text},
      {.id = "profile", .long_name = "profile", .value_name = "PROFILE", .kind = ValueKind::text},
      {.id = "cwd", .long_name = "cwd", .value_name = "CWD", .kind = ValueKind::path},
      {.id = "no_skip_permissions",
       .long_name = "no-skip-permissions",
       .help = "Suppress the engine's `skip_permissions_argv` (see `EngineConfig`) -- the phone/desktop send this "
               "to opt OUT; skip-permissions argv is appended by default (matches zembrel's own "
               "`--skip-permissions/--no-skip-permissions` default=True)"},
  };
}

LaunchArgs fill_launch(const Matches& m) {
  return {m.optional_text("engine"), m.optional_text("profile"), m.optional_text("cwd"), m.flag("no_skip_permissions")};
}

std::vector<ArgSpec> list_args() { return {{.id = "running", .long_name = "running"}}; }

ListArgs fill_list(const Matches& m) { return {m.flag("running")}; }

std::vector<ArgSpec> pane_delivery_args() {
  return {
      {.id = "pane",
       .long_name = "pane",
       .help = "Inject as terminal input into the target's PTY instead of the durable inbox"},
      {.id = "or_inbox",
       .long_name = "or-inbox",
       .help = "If --pane delivery fails, fall back to an inbox send instead of erroring"},
      {.id = "raw",
       .long_name = "raw",
       .help = "With --pane: suppress the '[vorsa message from ...]' frame and trailing return"},
  };
}

PaneDeliveryArgs fill_pane_delivery(const Matches& m) { return {m.flag("pane"), m.flag("or_inbox"), m.flag("raw")}; }

std::vector<ArgSpec> concat_args(std::initializer_list<std::vector<ArgSpec>> parts) {
  std::vector<ArgSpec> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Function-local statics: formatted on first use (thread-safe), shared by
// every later build of the table.
std::string_view integer_default_cpu_period() {
  static const std::string text = std::to_string(kDefaultCpuPeriodUs);
  return text;
}

std::string_view integer_default_startup_timeout() {
  static const std::string text = std::to_string(kDefaultStartupTimeoutMs);
  return text;
}

std::string_view integer_default_grace() {
  static const std::string text = std::to_string(kDefaultGraceMs);
  return text;
}

}  // namespace vorsa
