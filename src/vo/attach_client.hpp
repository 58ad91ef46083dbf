// The interactive attach of the current terminal to one session's worker.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// Attaches to `record`'s worker and returns when the user detaches or the
// stream ends. `history_bytes`: the replay the user asked for, or none for
// the default. It first refuses a session that check_attachable refuses.
Status attach(const Paths& paths, const SessionRecord& record, std::optional<std::uint64_t> history_bytes);

}  // namespace vorsa
