#include "agent_events/log_places.hpp"

#include <cstdlib>

#include "agent_events/log_records.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/log_engines.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr uint64_t kThresholdSlackMs = 5000;

// The extension is what follows the last "." of a name that does not start
// with it ("a.jsonl" has one, ".jsonl" has none).
bool has_jsonl_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

// A regular file (links followed) of the session's time.
std::optional<LogCandidate> qualifying_file(const std::string& path, uint64_t threshold) {
  auto st = stat_path(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto t = file_time_ms(st->st_mtim);
  if (!t || *t < threshold) return std::nullopt;
  return LogCandidate{path, *t, file_identity(*st)};
}

// Whether a codex record is the session header naming the working
// directory `cwd`.
bool is_session_meta_for(const nlohmann::json& j, const std::string& cwd) {
  if (!j.is_object()) return false;
  auto type = j.find("type");
  auto payload = j.find("payload");
  if (type == j.end() || *type != "session_meta" || payload == j.end() || !payload->is_object()) return false;
  auto dir = payload->find("cwd");
  return dir != payload->end() && dir->is_string() && dir->get_ref<const std::string&>() == cwd;
}

// Whether a codex log belongs to the working directory `cwd`: its first
// record names the directory. A file whose first record cannot be read yet
// (empty, or still being written) is nobody's: it may be any directory's.
bool codex_first_line_matches(const std::string& path, const std::string& cwd) {
  bool matches = false;
  for_each_log_record(path, 1, [&](const nlohmann::json& j) {
    matches = is_session_meta_for(j, cwd);
    return false;
  });
  return matches;
}

// Depth first over a codex sessions tree. Only real directories are
// entered: a link to a directory could lead back up the tree and recurse
// without end. Only regular files are opened.
void walk_jsonl(const std::string& dir, uint64_t threshold, const std::string& cwd, std::vector<LogCandidate>& found) {
  // A directory that cannot be listed whole, opened or read, is passed
  // over: no half-read level stands for the whole of it.
  auto names = list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = path_join(dir, name);
    auto st = lstat_path(path);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      walk_jsonl(path, threshold, cwd, found);
      continue;
    }
    if (!has_jsonl_extension(name)) continue;
    auto c = qualifying_file(path, threshold);
    if (c && codex_first_line_matches(path, cwd)) found.push_back(std::move(*c));
  }
}

// The logs of the session's time among the entries of `dir`, each entry
// standing for the file that `log_of` names (none: not a log).
template <typename LogOf>
std::vector<LogCandidate> entry_logs(const std::string& dir, uint64_t created_at_ms, const LogOf& log_of) {
  std::vector<LogCandidate> found;
  auto names = list_dir(dir);  // as in walk_jsonl: all or nothing; none for a missing or other node
  if (!names) return found;
  const uint64_t threshold = transcript_time_threshold(created_at_ms);
  for (const std::string& name : *names) {
    auto path = log_of(name);
    if (!path) continue;
    if (auto c = qualifying_file(*path, threshold)) found.push_back(std::move(*c));
  }
  return found;
}

}  // namespace

uint64_t transcript_time_threshold(uint64_t created_at_ms) {
  return created_at_ms < kThresholdSlackMs ? 0 : created_at_ms - kThresholdSlackMs;
}

std::optional<FileIdentity> regular_file_identity(const std::string& path) {
  auto st = stat_path(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return file_identity(*st);
}

std::vector<LogCandidate> logs_at(const LogPlace& place, uint64_t created_at_ms) {
  if (place.engine == "codex") {
    std::vector<LogCandidate> found;
    if (is_dir(place.dir)) walk_jsonl(place.dir, transcript_time_threshold(created_at_ms), place.codex_cwd, found);
    return found;
  }
  if (place.engine == "grok") {
    // One directory per conversation; only the times of their logs count.
    return entry_logs(place.dir, created_at_ms, [&](const std::string& name) -> std::optional<std::string> {
      return path_join(path_join(place.dir, name), "updates.jsonl");
    });
  }
  return entry_logs(place.dir, created_at_ms, [&](const std::string& name) -> std::optional<std::string> {
    if (!has_jsonl_extension(name)) return std::nullopt;
    return path_join(place.dir, name);
  });
}

}  // namespace vorsa
