// A workspace's mailbox as the commands use it: found, made and brought up
// to date (ensure_workspace, where every mailbox operation starts), its
// messages read and listed, and a reader's cursor read and acknowledged.
// The layout and the lock order are those of mailbox_store.hpp; sending a
// message, which also keeps the mailbox within its quota, is sending.hpp's.
#pragma once

#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"
#include "messaging/cursor.hpp"
#include "messaging/envelope.hpp"
#include "messaging/identity.hpp"
#include "messaging/mailbox_store.hpp"

namespace vorsa {

// The paths of the workspace's current mailbox once it exists, is verified
// and has taken over any mailbox of the older layout (migration.hpp). Every
// mailbox operation starts here, before it takes a mailbox lock of its own.
Result<MessagePaths> ensure_workspace(const Paths& paths, std::string_view workspace);

// The stored message with this id.
Result<MessageEnvelope> read_message(const Paths& paths, std::string_view workspace, const Uuid& id);

// Every stored message, ascending by id.
Result<std::vector<MessageEnvelope>> list_messages(const Paths& paths, std::string_view workspace);

// The consumer's normalised cursor, rewritten only when normalising changed it.
Result<Cursor> read_cursor(const Paths& paths, std::string_view workspace, const Uuid& consumer);

// Acknowledges those of `ids` that have a message file; always writes the cursor.
Status ack_messages(const Paths& paths, std::string_view workspace, const Uuid& consumer, const std::vector<Uuid>& ids);

// The consumer's inbox: the workspace's messages addressed to it that its
// cursor has not acknowledged, ascending by id.
Result<std::vector<MessageEnvelope>> unread_for(const Paths& paths, std::string_view workspace,
                                                const MessageConsumer& consumer);

}  // namespace vorsa
