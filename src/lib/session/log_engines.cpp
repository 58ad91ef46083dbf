/*
 * Finds where an engine's agent keeps its logs for a working directory. From the engine's row in a
 * constant table, log_place has engine_home settle the agent's home, then hands it with the
 * canonical directory to the row's place function. For claude and grok the directory is encoded
 * into the log path; for codex the path is the same for every directory, which is carried beside
 * it as text.
 */
#include "lib/session/log_engines.hpp"

#include <algorithm>
#include <cstdlib>

#include "lib/base/ascii.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/paths.hpp"

namespace vorsa {

namespace {

std::optional<std::string> own_env(const char* name) {
  // Null is an unset variable; one set to nothing comes back as an empty string.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

LogPlace claude_place(const std::string& home, const std::string& cwd) {
  return {"claude", path_join(home, "projects/" + claude_project_name(cwd)), ""};
}
LogPlace codex_place(const std::string& home, const std::string& cwd) {
  return {"codex", path_join(home, "sessions"), lossy_utf8(cwd)};
}
LogPlace grok_place(const std::string& home, const std::string& cwd) {
  return {"grok", path_join(home, "sessions/" + grok_cwd_name(cwd)), ""};
}

constexpr LogEngine kEngineRows[] = {
    {.name = "claude", .home_variable = "CLAUDE_CONFIG_DIR", .home_default = ".claude", .place = claude_place},
    {.name = "codex", .home_variable = "CODEX_HOME", .home_default = ".codex", .place = codex_place},
    {.name = "grok", .home_variable = "GROK_HOME", .home_default = ".grok", .client_home = true, .place = grok_place},
};

}  // namespace

std::span<const LogEngine> log_engines() { return kEngineRows; }

const LogEngine* log_engine(std::string_view engine) {
  const auto* it = std::find_if(std::begin(kEngineRows), std::end(kEngineRows),
                                [&](const LogEngine& e) { return e.name == engine; });
  // The pointer leads into the static table, so it stays valid and callers do not free it.
  return it == std::end(kEngineRows) ? nullptr : it;
}

// "/srv/my_app" gives "-srv-my-app". Different paths can share a name: "/srv/my-app" gives the
// same.
std::string claude_project_name(const std::string& cwd) {
  // As the engine names it: every UTF-16 code unit of the path that is not
  // an ASCII letter or digit becomes "-", so a character beyond the Basic
  // Multilingual Plane (a surrogate pair) gives two.
  const std::string shown = lossy_utf8(cwd);
  if (shown.empty()) return "-";
  std::string name;
  std::string_view rest = shown;
  while (!rest.empty()) {
    char32_t cp = 0;
    const size_t used = decode_utf8_prefix(rest, &cp);
    if (used == 1 && is_ascii_alnum(rest[0])) {
      name.push_back(rest[0]);
    } else {
      name.append(cp > 0xffff ? 2 : 1, '-');
    }
    // At least one byte is dropped each round, so the loop ends even if nothing was decoded.
    rest.remove_prefix(std::max<size_t>(used, 1));
  }
  return name;
}

std::string grok_cwd_name(const std::string& cwd) {
  const std::string shown = lossy_utf8(cwd);
  std::string_view trimmed = trim_unicode_space(shown);
  // A blank path is named as the root, "%2F".
  if (trimmed.empty()) trimmed = "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : trimmed) {
    // Unsigned, since a negative char would index kHex out of range below. Bytes are escaped one
    // by one: "/a é" gives "%2Fa%20%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(ch) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::optional<std::string> engine_home(const LogEngine& engine, const std::map<std::string, std::string>& env) {
  const std::string variable(engine.home_variable);
  // The given environment wins, even with an empty value.
  if (auto it = env.find(variable); it != env.end()) return it->second;
  if (engine.client_home) {
    // This process's own variable counts just for a row with client_home; unset or not valid
    // UTF-8, it gives way to the default under the home directory.
    if (auto own = own_env(variable.c_str()); own && is_valid_utf8(*own)) return own;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return path_join(*home, engine.home_default);
}

std::optional<LogPlace> log_place(std::string_view engine, const std::string& given_cwd,
                                  const std::map<std::string, std::string>& env) {
  const LogEngine* row = log_engine(engine);
  if (row == nullptr) return std::nullopt;
  const std::optional<std::string> home = engine_home(*row, env);
  if (!home) return std::nullopt;
  // The agent runs in the directory itself, whatever way it was named.
  return row->place(*home, canonical_cwd(given_cwd));
}

}  // namespace vorsa
