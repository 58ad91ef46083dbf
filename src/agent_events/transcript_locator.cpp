#include "agent_events/transcript_locator.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "agent_events/json_assembler.hpp"
#include "agent_events/translate.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

namespace {

constexpr uint64_t kThresholdSlackMs = 5000;
constexpr size_t kReadBuffer = 8192;
constexpr int kMaxIdScanLines = 64;
constexpr size_t kMaxBindingBytes = 1 << 20;

// Lines of a file read through one fixed buffer; a line is the bytes up to
// "\n" (excluded), or the bytes before the end of the file.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line and whether it ended with "\n"; none at the end.
  struct Line {
    std::string bytes;
    bool terminated = false;
  };
  Result<std::optional<Line>> next() {
    Line line;
    for (;;) {
      if (pos_ == len_) {
        len_ = TRY(read_some(fd_.get(), buf_, sizeof buf_));
        pos_ = 0;
        if (len_ == 0) {
          if (line.bytes.empty()) return std::optional<Line>();
          return std::optional<Line>(std::move(line));
        }
      }
      std::string_view avail(buf_ + pos_, len_ - pos_);
      const size_t nl = avail.find('\n');
      if (nl != std::string_view::npos) {
        line.bytes.append(avail.substr(0, nl));
        line.terminated = true;
        pos_ += nl + 1;
        return std::optional<Line>(std::move(line));
      }
      line.bytes.append(avail);
      pos_ = len_;
    }
  }

 private:
  UniqueFd fd_;
  char buf_[kReadBuffer];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Open for reading without blocking: the file was seen as a regular file,
// but a FIFO put in its place must not hang the search.
Result<UniqueFd> open_for_reading(const std::string& path) { return open_file(path, O_RDONLY | O_NONBLOCK); }

std::optional<uint64_t> mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a directory, in enumeration order; none when it cannot be
// listed. Entries that fail to read end the listing early.
std::optional<std::vector<std::string>> entry_names(const std::string& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::nullopt;
  std::unique_ptr<DIR, Closer> d(::fdopendir(fd->get()));
  if (!d) return std::nullopt;
  fd->release();
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// The extension is what follows the last "." of a name that does not start
// with it ("a.jsonl" has one, ".jsonl" has none).
bool has_jsonl_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

std::optional<std::string> own_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> session_env(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

struct Best {
  std::optional<uint64_t> mtime;
  std::string path;

  void offer(uint64_t t, const std::string& p) {
    if (!mtime || t > *mtime) {
      mtime = t;
      path = p;
    }
  }
  std::optional<std::string> result() const { return mtime ? std::optional<std::string>(path) : std::nullopt; }
};

// A regular file (links followed) of the session's time; its modification time.
std::optional<uint64_t> qualifying_file(const std::string& path, uint64_t threshold) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto t = mtime_ms(st);
  if (!t || *t < threshold) return std::nullopt;
  return t;
}

// Whether a codex log may belong to the working directory `cwd`: its first
// record names the directory. A file whose first line cannot be read, or is
// not JSON yet (still being written), is given the benefit of the doubt.
bool codex_first_line_matches(const std::string& path, const std::string& cwd) {
  auto fd = open_for_reading(path);
  if (!fd) return true;
  LineReader reader(std::move(*fd));
  auto line = reader.next();
  if (!line || !*line) return true;
  if (!is_valid_utf8((*line)->bytes)) return true;
  auto first = json::parse_generic(trim_unicode_space((*line)->bytes));
  if (!first) return true;
  const nlohmann::json& j = *first;
  if (!j.is_object()) return false;
  auto type = j.find("type");
  auto payload = j.find("payload");
  if (type == j.end() || *type != "session_meta" || payload == j.end() || !payload->is_object()) return false;
  auto dir = payload->find("cwd");
  return dir != payload->end() && dir->is_string() && dir->get_ref<const std::string&>() == cwd;
}

// Depth first over a codex sessions tree. Only real directories are
// entered: a link to a directory could lead back up the tree and recurse
// without end. Only regular files are opened.
void walk_jsonl(const std::string& dir, uint64_t threshold, const std::string& cwd, Best& best) {
  auto names = entry_names(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = path_join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_jsonl(path, threshold, cwd, best);
      continue;
    }
    if (!has_jsonl_extension(name)) continue;
    auto t = qualifying_file(path, threshold);
    if (t && codex_first_line_matches(path, cwd)) best.offer(*t, path);
  }
}

// The newest log of the session's time among the entries of `dir`, each
// entry standing for the file that `log_of` names (none: not a log).
// Equal times keep the first met.
template <typename LogOf>
std::optional<std::string> newest_entry(const std::string& dir, uint64_t created_at_ms, const LogOf& log_of) {
  if (!is_dir(dir)) return std::nullopt;
  auto names = entry_names(dir);
  if (!names) return std::nullopt;
  const uint64_t threshold = transcript_time_threshold(created_at_ms);
  Best best;
  for (const std::string& name : *names) {
    auto path = log_of(name);
    if (!path) continue;
    if (auto t = qualifying_file(*path, threshold)) best.offer(*t, *path);
  }
  return best.result();
}

std::optional<std::string> home_dir_path(std::string_view rel) {
  auto home = own_env("HOME");
  if (!home) return std::nullopt;
  return path_join(*home, rel);
}

constexpr json::Field<TranscriptBind> kBindFields[] = {
    json::field<&TranscriptBind::path, json::PathCodec>("path"),
    json::field<&TranscriptBind::engine_session_id>("engine_session_id"),
};
constexpr json::Record kBind("struct TranscriptBind", kBindFields, json::Unknown::skip);

std::optional<TranscriptBind> read_binding(const std::string& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::nullopt;
  auto text = read_to_end(fd->get(), kMaxBindingBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto bind = kBind.decode(*value);
  if (!bind) return std::nullopt;
  return std::move(*bind);
}

Status write_binding(const std::string& path, const TranscriptBind& bind) {
  // Only into a session directory that still exists: a session forgotten
  // meanwhile must not come back as a directory holding just this file.
  auto dir = path_parent(path);
  if (!dir || !is_dir(*dir)) return Error("session directory is gone", ErrorKind::not_found);
  TRY(kBind.check(bind));
  return atomic_write_json_value(path, kBind.write<nlohmann::json>(bind));
}

// The agent's own conversation id, from the first records of its log.
std::optional<std::string> scan_engine_session_id(const std::string& path, const SessionRecord& session) {
  auto native = native_engine(session.engine);
  auto fd = open_for_reading(path);
  if (!native || !fd) return std::nullopt;
  LineReader reader(std::move(*fd));
  JsonAssembler assembler;
  for (int i = 0; i < kMaxIdScanLines; ++i) {
    auto line = reader.next();
    if (!line || !*line) break;
    std::string& bytes = (*line)->bytes;
    if ((*line)->terminated && !bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    if (!is_valid_utf8(bytes)) break;
    auto record = assembler.feed(bytes);
    if (!record) continue;
    if (auto id = translate(*native, session.engine, *record).engine_session_id) return id;
  }
  return std::nullopt;
}

}  // namespace

uint64_t transcript_time_threshold(uint64_t created_at_ms) {
  return created_at_ms < kThresholdSlackMs ? 0 : created_at_ms - kThresholdSlackMs;
}

std::optional<uint64_t> file_mtime_ms(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return mtime_ms(st);
}

std::string claude_project_name(const std::string& cwd) {
  const std::string shown = lossy_utf8(cwd);
  std::string name(trim_unicode_space(shown));
  if (name.empty()) return "-";
  for (char& c : name) {
    if (c == '/' || c == '.') c = '-';
  }
  return name;
}

std::string grok_cwd_name(const std::string& cwd) {
  const std::string shown = lossy_utf8(cwd);
  std::string_view trimmed = trim_unicode_space(shown);
  if (trimmed.empty()) trimmed = "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : trimmed) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::optional<std::string> locate_claude_transcript(const std::string& cwd, uint64_t created_at_ms,
                                                    const std::map<std::string, std::string>& env) {
  auto base = session_env(env, "CLAUDE_CONFIG_DIR");
  if (!base) base = home_dir_path(".claude");
  if (!base) return std::nullopt;
  const std::string dir = path_join(path_join(*base, "projects"), claude_project_name(cwd));
  return newest_entry(dir, created_at_ms, [&](const std::string& name) -> std::optional<std::string> {
    if (!has_jsonl_extension(name)) return std::nullopt;
    return path_join(dir, name);
  });
}

std::optional<std::string> locate_codex_transcript(const std::string& cwd, uint64_t created_at_ms,
                                                   const std::map<std::string, std::string>& env) {
  std::optional<std::string> base;
  if (auto home = session_env(env, "CODEX_HOME")) {
    base = path_join(*home, "sessions");
  } else {
    base = home_dir_path(".codex/sessions");
  }
  if (!base || !is_dir(*base)) return std::nullopt;
  Best best;
  walk_jsonl(*base, transcript_time_threshold(created_at_ms), lossy_utf8(cwd), best);
  return best.result();
}

std::optional<std::string> locate_grok_transcript(const std::string& cwd, uint64_t created_at_ms,
                                                  const std::map<std::string, std::string>& env) {
  std::optional<std::string> base = session_env(env, "GROK_HOME");
  if (!base) {
    if (auto own = own_env("GROK_HOME"); own && is_valid_utf8(*own)) base = own;
  }
  std::optional<std::string> sessions =
      base ? std::optional(path_join(*base, "sessions")) : home_dir_path(".grok/sessions");
  if (!sessions || !is_dir(*sessions)) return std::nullopt;
  const std::string dir = path_join(*sessions, grok_cwd_name(cwd));
  // One directory per conversation; only the times of their logs count.
  return newest_entry(dir, created_at_ms, [&](const std::string& name) -> std::optional<std::string> {
    return path_join(path_join(dir, name), "updates.jsonl");
  });
}

std::optional<std::string> locate_transcript(std::string_view engine, const std::string& cwd, uint64_t created_at_ms,
                                             const std::map<std::string, std::string>& env) {
  if (engine == "claude") return locate_claude_transcript(cwd, created_at_ms, env);
  if (engine == "codex") return locate_codex_transcript(cwd, created_at_ms, env);
  if (engine == "grok") return locate_grok_transcript(cwd, created_at_ms, env);
  return std::nullopt;
}

Result<TranscriptBind> resolve_transcript(const SessionRecord& session, const std::string& binding_path) {
  if (auto bound = read_binding(binding_path)) {
    struct stat st {};
    if (::stat(bound->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return *bound;
  }
  auto found = locate_transcript(session.engine, session.cwd, session.created_at_ms, session.env);
  if (!found) {
    return Error(cat("no ", session.engine, " transcript found for session ", session.id.to_string(), " (cwd ",
                     lossy_utf8(session.cwd), "); the agent may not have written anything yet"),
                 ErrorKind::not_found);
  }
  TranscriptBind bind{*found, scan_engine_session_id(*found, session)};
  (void)write_binding(binding_path, bind);
  return bind;
}

}  // namespace vorsa
