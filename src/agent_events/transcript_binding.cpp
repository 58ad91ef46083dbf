/*
 * Keeps a session's transcript binding as a small JSON file in that session's state directory; one
 * field table, kBindFields, drives both decoding and writing, so the two directions agree on the
 * key names.
 */
#include "agent_events/transcript_binding.hpp"

#include "agent_events/log_records.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr size_t kMaxBindingBytes = 1 << 20;

constexpr json::Field<TranscriptBind> kBindFields[] = {
    json::field<&TranscriptBind::path, json::PathCodec>("path"),
    json::field<&TranscriptBind::engine_session_id>("engine_session_id"),
};
constexpr json::Record kBind("struct TranscriptBind", kBindFields, json::Unknown::skip);

}  // namespace

std::string transcript_binding_path(const Paths& paths, const Uuid& id) {
  return path_join(paths.state_session(id), "transcript.json");
}

// A failed open, read, parse or decode all come back as nullopt, with the cause dropped:
// valid_binding in the locator then treats a damaged file like an absent one, and the log is
// located again.
std::optional<TranscriptBind> read_transcript_binding(const std::string& path) {
  auto fd = open_without_blocking(path);
  if (!fd) return std::nullopt;
  auto text = read_to_end(fd->get(), kMaxBindingBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto bind = kBind.decode(*value);
  if (!bind) return std::nullopt;
  return std::move(*bind);
}

Status write_transcript_binding(const std::string& path, const TranscriptBind& bind) {
  // Only into a session directory that still exists: a session forgotten
  // meanwhile must not come back as a directory holding just this file.
  auto dir = path_parent(path);
  if (!dir || !is_dir(*dir)) return Error("session directory is gone", ErrorKind::not_found);
  // Checked before the write starts, so a rejected bind returns its error and leaves an earlier
  // transcript.json untouched.
  TRY(kBind.check(bind));
  return atomic_write_json_value(path, kBind.write<nlohmann::json>(bind));
}

}  // namespace vorsa
