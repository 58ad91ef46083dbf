// The message files of a mailbox: writing a new one, opening, loading and
// listing them.
//
// A message is the file msgs/<id>.json (envelope.hpp), written once under
// the mailbox lock by write_message (sending.hpp) and removed only by the
// quota pruning or a collection (gc.hpp). Readers take no lock: every file appears by an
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
#include "lib/sys/fd.hpp"
#include "messaging/envelope.hpp"
#include "messaging/mailbox_store.hpp"

namespace vorsa {

inline constexpr uint64_t kMaxBodyBytes = 65536;

// The body must be at most kMaxBodyBytes bytes.
Status check_body_size(std::string_view body);

// The bytes of the envelope's file; refused when its body is over the cap
// (check_body_size) or the whole file over kMessageFileCap.
Result<std::string> message_file_bytes(const MessageEnvelope& envelope);

// The file of the message with this id.
std::string message_path(const MessagePaths& mailbox, const Uuid& id);

// Writes the file of a new message and returns its path; the caller holds
// the mailbox lock. Fails when the id exists already.
Result<std::string> write_message_locked(const MessagePaths& mailbox, const Uuid& id, std::string_view bytes);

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
