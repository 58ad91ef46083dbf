#include "vo/attach_client.hpp"

#include "vo/command_table.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

Status attach(const Paths&, const SessionRecord& record, std::optional<std::uint64_t>) {
  // Refusals come first, so that a finished or unreachable session is
  // explained even before the terminal is touched.
  TRY(check_attachable(record));
  return not_available_yet("attach");
}

}  // namespace vorsa
