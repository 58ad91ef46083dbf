// Storing, reading and listing the messages of a workspace's mailbox.
//
// A message is the file msgs/<id>.json (envelope.hpp), written once under
// the mailbox lock by write_message and removed only by the quota pruning or
// a collection (gc.hpp). Readers take no lock: every file appears by an
// atomic rename, so a reader sees no file or a whole one. Every read of a
// message file is bounded by kMessageFileCap, checked on the open file
// before it is read and again on what was read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/fd.hpp"
#include "messaging/envelope.hpp"
#include "messaging/gc.hpp"

namespace vorsa {

inline constexpr uint64_t kMaxBodyBytes = 65536;

// The body must be at most kMaxBodyBytes bytes.
Status check_body_size(std::string_view body);

// Stores the envelope in the mailbox of its own workspace and enforces the
// quota with the new file protected; returns what the quota removed unread
// to make room (unread_loss, gc.hpp). Fails when the id exists already.
Result<UnreadLoss> write_message(const Paths& paths, const MessageEnvelope& envelope);

// The stored message with this id.
Result<MessageEnvelope> read_message(const Paths& paths, std::string_view workspace, const Uuid& id);

// Every stored message, ascending by id.
Result<std::vector<MessageEnvelope>> list_messages(const Paths& paths, std::string_view workspace);

// The message files of a `msgs` directory (names with the extension
// "json"), in directory order; a missing directory has none.
Result<std::vector<std::string>> message_files(const std::string& msgs);
// Loads and validates the listed files, ascending by id. A file that has
// vanished since it was listed (a collection removed it) is passed over;
// any other fault of a file fails the whole load.
Result<std::vector<MessageEnvelope>> load_message_files(const std::vector<std::string>& files,
                                                        std::string_view workspace);

// The message file opened without following a symbolic link, checked to be
// a regular file within the cap, and its size.
Result<std::pair<UniqueFd, uint64_t>> open_message_file(const std::string& path);
// Reads and validates the file opened by open_message_file (and closes it):
// a UUID stem, schema version 1, the stem's id, the expected workspace.
Result<MessageEnvelope> load_open_message_file(UniqueFd file, const std::string& path,
                                               std::string_view expected_workspace);

// Whether the envelope is meant for the reader with this session id, tag
// and engine (an empty tag or engine is an unknown one).
bool addressed_to(const MessageEnvelope& envelope, const Uuid& session_id, std::string_view tag,
                  std::string_view engine);

}  // namespace vorsa
