// Who sends and who reads: the sender stamped into a new message and the
// reading session (consumer) of an inbox or an acknowledgement, from an
// explicit --from TAG or from the session the calling process runs in
// (VORSA_SESSION_ID of the process or an ancestor). Nothing is cached: each
// call lists the session records again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"
#include "messaging/envelope.hpp"

namespace vorsa {

struct MessageConsumer {
  std::string tag;  // empty when unknown
  Uuid session_id;
  std::string engine;  // empty when unknown

  bool operator==(const MessageConsumer&) const = default;
};

Result<MessageFrom> resolve_sender(const Paths& paths, std::string_view workspace,
                                   const std::optional<std::string>& from);
Result<MessageConsumer> resolve_consumer(const Paths& paths, std::string_view workspace,
                                         const std::optional<std::string>& from);

// The tags every session record of the workspace holds, sorted, each once;
// empty when the registry cannot be read.
std::vector<std::string> known_tags(const Paths& paths, std::string_view workspace);

}  // namespace vorsa
