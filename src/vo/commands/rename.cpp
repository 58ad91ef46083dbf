#include "vo/commands/commands.hpp"

namespace vorsa {

namespace {

Result<CommandArgs> fill(const Matches& m) {
  return CommandArgs{RenameArgs{TRY(m.text("selector")), m.optional_text("workspace"), m.optional_text("tag")}};
}

Status cmd_rename(const Invocation&, const RenameArgs&) { return not_available_yet("rename"); }

}  // namespace

CommandRow rename_command() {
  return {CommandId::rename,
          {.name = "rename",
           .about = "Change a session's tag",
           .args =
               {
                   {.id = "selector", .value_name = "SESSION", .kind = ValueKind::text, .required = true},
                   {.id = "workspace", .long_name = "workspace", .value_name = "PATH", .kind = ValueKind::path},
                   {.id = "tag", .long_name = "tag", .value_name = "TAG", .kind = ValueKind::text},
               }},
          fill,
          run_with<RenameArgs, cmd_rename>};
}

}  // namespace vorsa
