/*
 * Maps a workspace path to its mailbox directory and keeps that directory's metadata in agreement
 * with the path. A key from workspace_key or legacy_workspace_key becomes a set of paths in
 * message_paths_for_key, without touching the disk. initialize_workspace_dir then builds or checks
 * what lies there, and has to come before lock_mailbox on a new mailbox because the lock file is
 * inside the root. Metadata is read through the bounded reader, and a mismatch of the recorded
 * path is an error, so one workspace does not take over another's mailbox.
 */
#include "messaging/mailbox_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cinttypes>
#include <cstdio>

#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/sha256.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "messaging/mailbox_fs.hpp"
#include "messaging/siphash.hpp"

namespace vorsa {

namespace {

constexpr std::string_view kLegacyKeyLabel = "vorsa-messaging-key-v1";

constexpr json::Field<WorkspaceMetadata> kMetadataFields[] = {
    json::field<&WorkspaceMetadata::workspace, json::PathCodec>("workspace"),
};
constexpr json::Record kMetadata("struct WorkspaceMetadata", kMetadataFields, json::Unknown::skip);

Result<WorkspaceMetadata> parse_metadata(std::string_view text) { return kMetadata.decode(TRY(json::parse(text))); }

}  // namespace

std::string MessagePaths::mailbox_lock() const { return path_join(root, ".mailbox.lock"); }
std::string MessagePaths::gc_marker() const { return path_join(root, ".gc_marker"); }

std::string workspace_key(std::string_view workspace) { return sha256_hex(workspace); }

std::string legacy_workspace_key(std::string_view workspace) {
  static constexpr std::array<uint8_t, 16> kZeroKey{};
  std::string text = lossy_utf8(workspace);
  text.push_back('\xff');
  // The same buffer is extended for the second hash, so h1 must be computed before the label is
  // appended. For the path "/w", h1 covers 3 bytes and h2 covers 26.
  const uint64_t h1 = siphash(kZeroKey, text, kSipHash13);
  text.append(kLegacyKeyLabel);
  text.push_back('\xff');
  const uint64_t h2 = siphash(kZeroKey, text, kSipHash13);
  // Room for 32 digits and the terminating null. Zero padding keeps the length fixed: a hash of
  // 0x1f is written as fourteen zeros and "1f".
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, h1, h2);
  return buf;
}

MessagePaths message_paths_for_key(std::string_view state_dir, std::string_view key) {
  MessagePaths m;
  m.root = path_join(Paths::messages_dir_of(state_dir), key);
  m.msgs = path_join(m.root, "msgs");
  m.cursors = path_join(m.root, "cursors");
  m.metadata = path_join(m.root, "workspace.json");
  return m;
}

Result<std::optional<std::string>> read_bounded_regular_file(const std::string& path, std::string_view label,
                                                             uint64_t cap) {
  // Non-blocking, so that a FIFO planted here is refused at once instead of
  // waiting for a writer.
  auto fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    // Only a missing file counts as absent. A symbolic link as the last component makes the open
    // fail under O_NOFOLLOW and is reported as an error.
    if (fd.error().is_os(ENOENT)) return std::optional<std::string>();
    return std::move(fd).error().context(cat("open ", label, " ", shown(path)));
  }
  // Inspects the open descriptor, not the path, so the checks apply to the very file that is read
  // even if the path is replaced meanwhile.
  const struct stat st = TRY(stat_fd(fd->get()).context(cat("inspect ", label, " ", shown(path))));
  if (!S_ISREG(st.st_mode)) return Error(cat(label, " is not a regular file: ", shown(path)), ErrorKind::untrusted);
  const auto size = static_cast<uint64_t>(st.st_size);
  // The cap itself is allowed: with a cap of 65536, a file of 65536 bytes passes and one of 65537
  // is refused.
  if (size > cap) {
    return Error(cat(label, " ", shown(path), " exceeds the ", cap, "-byte cap (got ", size, " bytes)"),
                 ErrorKind::invalid_input);
  }
  auto bytes = read_to_end(fd->get(), cap);
  if (!bytes && bytes.error().kind() == ErrorKind::invalid_input) {  // it grew past the cap since
    return Error(cat(label, " ", shown(path), " exceeds the ", cap, "-byte cap"), ErrorKind::invalid_input);
  }
  return std::optional<std::string>(TRY(std::move(bytes).context(cat("read ", label, " ", shown(path)))));
}

Status verify_workspace_metadata(const std::string& root, std::string_view workspace) {
  const std::string path = path_join(root, "workspace.json");
  auto bytes = TRY(read_bounded_regular_file(path, kMetadataLabel, kMetadataCap));
  if (!bytes) return Error(cat("mailbox metadata is missing: ", shown(path)), ErrorKind::not_found);
  const std::string recorded =
      TRY(parse_metadata(*bytes).context(cat("parse mailbox metadata ", shown(path)))).workspace;
  if (path_equal(recorded, workspace)) return ok();
  return Error(cat("refusing to migrate mailbox ", shown(root), ": workspace metadata names ", recorded, ", expected ",
                   shown(workspace)),
               ErrorKind::invalid_input);
}

// Takes no lock: the gap between finding no metadata and writing it is covered by the migration
// lock that ensure_workspace holds. Existing metadata is only verified, not rewritten, so repeated
// calls are harmless.
Status initialize_workspace_dir(const MessagePaths& mailbox, std::string_view workspace) {
  // The root comes first because the other two directories lie inside it.
  for (const std::string* dir : {&mailbox.root, &mailbox.msgs, &mailbox.cursors}) TRY(ensure_private_dir(*dir));
  if (path_exists(mailbox.metadata)) return verify_workspace_metadata(mailbox.root, workspace);
  const WorkspaceMetadata metadata{std::string(workspace)};
  TRY(kMetadata.check(metadata));
  return atomic_write_json_value(mailbox.metadata, kMetadata.write<nlohmann::json>(metadata));
}

Result<FileLock> lock_mailbox(const MessagePaths& mailbox) {
  return FileLock::exclusive(mailbox.mailbox_lock(), false);
}

}  // namespace vorsa
