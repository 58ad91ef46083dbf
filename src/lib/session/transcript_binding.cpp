#include "lib/session/transcript_binding.hpp"

#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr size_t kMaxBindingBytes = 1 << 20;

// The stored form: `time_only` is left out unless true, so that a binding
// on evidence reads as it always did.
struct StoredBind {
  std::string path;
  std::optional<std::string> engine_session_id;
  std::optional<bool> time_only;
};

constexpr json::Field<StoredBind> kBindFields[] = {
    json::field<&StoredBind::path, json::PathCodec>("path"),
    json::field<&StoredBind::engine_session_id>("engine_session_id"),
    json::field<&StoredBind::time_only>("time_only"),
};
constexpr json::Record kBind("struct TranscriptBind", kBindFields, json::Unknown::skip);

}  // namespace

std::string transcript_binding_path(const Paths& paths, const Uuid& id) {
  return path_join(paths.state_session(id), kTranscriptBindingFileName);
}

std::optional<TranscriptBind> read_transcript_binding(const std::string& path) {
  auto text = read_regular_file(path, kMaxBindingBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto bind = kBind.decode(*value);
  if (!bind) return std::nullopt;
  return TranscriptBind{std::move(bind->path), std::move(bind->engine_session_id), bind->time_only.value_or(false)};
}

Status write_transcript_binding(const std::string& path, const TranscriptBind& bind) {
  // Only into a session directory that still exists: a session forgotten
  // meanwhile must not come back as a directory holding just this file.
  auto dir = path_parent(path);
  if (!dir || !is_dir(*dir)) return Error("session directory is gone", ErrorKind::not_found);
  const StoredBind stored{bind.path, bind.engine_session_id, bind.time_only ? std::optional(true) : std::nullopt};
  TRY(kBind.check(stored));
  return atomic_write_json_value(path, kBind.write<nlohmann::json>(stored));
}

}  // namespace vorsa
