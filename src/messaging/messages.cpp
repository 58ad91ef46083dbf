/*
 * Turns message envelopes into files and files back into validated envelopes. To write,
 * message_file_bytes serialises within the caps and write_message_locked stores the result under
 * the caller's mailbox lock. To read, message_files gives the candidate paths, open_message_file
 * checks type and size on the descriptor, and load_open_message_file reads that same descriptor
 * and checks the content against the file name and workspace; load_message_files chains the last
 * two. addressed_to works on a loaded envelope alone.
 */
#include "messaging/messages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/file_status.hpp"
#include "messaging/mailbox_fs.hpp"
#include "messaging/mailbox_store.hpp"

namespace vorsa {

std::string message_path(const MessagePaths& mailbox, const Uuid& id) {
  return path_join(mailbox.msgs, cat(id.to_string(), ".json"));
}

Status check_body_size(std::string_view body) {
  // Counts bytes, not characters: 30000 characters of three bytes each make 90000 bytes and are
  // refused.
  if (body.size() <= kMaxBodyBytes) return ok();
  return Error(cat("message body exceeds the ", kMaxBodyBytes, "-byte cap (got ", body.size(),
                   " bytes); point at a file in the workspace instead of pasting large content"),
               ErrorKind::invalid_input);
}

Result<std::string> message_file_bytes(const MessageEnvelope& envelope) {
  TRY(check_body_size(envelope.body));
  std::string bytes = TRY(envelope_file_form(envelope));
  // Measured on the serialised form, which JSON escaping can make much larger than the body: 65536
  // control characters written as six-byte escapes take 393216 bytes, still within this cap.
  if (bytes.size() > kMessageFileCap) {
    return Error(
        cat("serialized message envelope exceeds the ", kMessageFileCap, "-byte cap (got ", bytes.size(), " bytes)"),
        ErrorKind::invalid_input);
  }
  return bytes;
}

Result<std::string> write_message_locked(const MessagePaths& mailbox, const Uuid& id, std::string_view bytes) {
  std::string target = message_path(mailbox, id);
  // The check and the write are separate steps, and the atomic rename would replace an existing
  // file; the mailbox lock held by the caller keeps another writer from creating the id in
  // between.
  if (TRY(stat_entry(target))) {
    return Error(cat("message ", id.to_string(), " already exists"), ErrorKind::already_exists);
  }
  TRY(atomic_write_bytes(target, bytes));
  return target;
}

Result<std::vector<std::string>> message_files(const std::string& msgs) {
  std::vector<std::string> files;
  auto listing = TRY(DirListing::open_if_present(msgs));
  if (!listing) return files;
  for (;;) {
    // A failure partway through the directory fails the call, so a caller does not mistake a
    // partial list for the whole mailbox.
    auto name = TRY(listing->next().context(cat("enumerate ", shown(msgs))));
    if (!name) break;
    // Skips the writers' temporary files (".tmp") and names without an
    // extension, whatever their kind.
    if (has_json_extension(*name)) files.push_back(path_join(msgs, *name));
  }
  return files;
}

Result<std::vector<MessageEnvelope>> load_message_files(const std::vector<std::string>& files,
                                                        std::string_view workspace) {
  std::vector<MessageEnvelope> messages;
  messages.reserve(files.size());
  for (const std::string& path : files) {
    auto opened = open_message_file(path);
    if (!opened) {
      // Only the open can meet a vanished file; once it is open, the descriptor keeps the content
      // readable even if the name is removed.
      if (opened.error().is_os(ENOENT)) continue;  // removed by a collection since it was listed
      return std::move(opened).error();
    }
    messages.push_back(TRY(load_open_message_file(std::move(opened->first), path, workspace)));
  }
  // Directory order is arbitrary. Ids can be equal when two file names spell one UUID differently,
  // for example in upper and lower case; a stable sort keeps those in listing order.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const MessageEnvelope& a, const MessageEnvelope& b) { return a.id < b.id; });
  return messages;
}

Result<std::pair<UniqueFd, uint64_t>> open_message_file(const std::string& path) {
  UniqueFd file =
      TRY(open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK).context(cat("open mailbox message ", shown(path))));
  const struct stat st = TRY(stat_fd(file.get()).context(cat("inspect mailbox message ", shown(path))));
  if (!S_ISREG(st.st_mode)) {
    return Error(cat("mailbox message is not a regular file: ", shown(path)), ErrorKind::untrusted);
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > kMessageFileCap) {
    return Error(cat("mailbox message ", shown(path), " exceeds the ", kMessageFileCap, "-byte envelope cap (got ",
                     size, " bytes)"),
                 ErrorKind::invalid_input);
  }
  return std::pair<UniqueFd, uint64_t>(std::move(file), size);
}

// Takes ownership of the descriptor; the path serves only for the file name and the error texts
// and is not opened again.
Result<MessageEnvelope> load_open_message_file(UniqueFd file, const std::string& path,
                                               std::string_view expected_workspace) {
  auto name = path_file_name(path);
  if (!name || !is_valid_utf8(file_stem(*name))) {
    return Error(cat("mailbox message has no UTF-8 filename UUID: ", shown(path)), ErrorKind::invalid_input);
  }
  const Uuid stem_id =
      TRY(Uuid::parse(file_stem(*name)).context(cat("parse mailbox message filename UUID from ", shown(path))));
  auto read = read_to_end(file.get(), kMessageFileCap);
  file.reset();
  if (!read && read.error().kind() == ErrorKind::invalid_input) {  // it grew past the cap since it was checked
    return Error(cat("mailbox message ", shown(path), " exceeds the ", kMessageFileCap, "-byte envelope cap"),
                 ErrorKind::invalid_input);
  }
  const std::string bytes = TRY(std::move(read).context(cat("read mailbox message ", shown(path))));
  MessageEnvelope e = TRY(parse_envelope(bytes).context(cat("parse mailbox message ", shown(path))));
  if (e.schema_version != kMessageSchemaVersion) {
    return Error(cat("unsupported mailbox message schema ", e.schema_version, " in ", shown(path)),
                 ErrorKind::invalid_input);
  }
  // Without this, a copied or renamed file would be listed under an id for which message_path
  // leads to a different file.
  if (e.id != stem_id) {
    return Error(cat("mailbox message id ", e.id.to_string(), " does not match filename id ", stem_id.to_string(),
                     " in ", shown(path)),
                 ErrorKind::invalid_input);
  }
  if (!path_equal(e.workspace, expected_workspace)) {
    return Error(cat("mailbox message ", e.id.to_string(), " belongs to workspace ", e.workspace, ", expected ",
                     shown(expected_workspace)),
                 ErrorKind::invalid_input);
  }
  return e;
}

// A session does not receive its own broadcast or engine message, but does receive one it sends to
// its own tag or session id, because from_other is not consulted for a TagRecipient.
bool addressed_to(const MessageEnvelope& envelope, const Uuid& session_id, std::string_view tag,
                  std::string_view engine) {
  const bool from_other = envelope.from.session_id != session_id;
  if (const auto* t = std::get_if<TagRecipient>(&envelope.to)) {
    if (t->session_id == session_id) return true;
    return t->tag == tag;
  }
  if (const auto* b = std::get_if<BroadcastRecipient>(&envelope.to)) return b->broadcast && from_other;
  // With the other two recipient kinds handled above, std::get relies on this being the third; a
  // kind added to the variant needs its own branch, or this throws.
  return std::get<EngineRecipient>(envelope.to).engine == engine && from_other;
}

}  // namespace vorsa
