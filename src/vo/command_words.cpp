/*
 * Converts command words between raw arguments, UTF-8 text and one shell-quoted line, and splits
 * environment overrides. The JSON form checks each word and then hands the texts to the plain
 * form, so both quote alike. A bad word or entry returns an error and drops what was built so far.
 */
#include "vo/command_words.hpp"

#include <nlohmann/json.hpp>

#include "lib/base/utf8.hpp"
#include "lib/config/text.hpp"

namespace vorsa {

Result<std::vector<std::string>> command_words_to_text(const std::vector<OsString>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(TRY(os_to_utf8(w, "command argument")));
  return out;
}

std::vector<std::string> quote_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(shell_quote(w));
  return out;
}

std::string quoted_command_line(const std::vector<std::string>& words) { return join(quote_words(words), " "); }

Result<std::string> quoted_command_line(const nlohmann::json& words) {
  if (!words.is_array()) return Error("command is not a list of words", ErrorKind::invalid_input);
  std::vector<std::string> texts;
  for (const auto& w : words) {
    if (!w.is_string()) return Error("command word is not a string", ErrorKind::invalid_input);
    texts.push_back(w.get<std::string>());
  }
  return quoted_command_line(texts);
}

Result<std::map<std::string, std::string>> parse_env(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    // The split is at the first '=', so "A=b=c" gives key "A" and value "b=c", and "A=" gives an
    // empty value.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      return Error("environment override must be KEY=VALUE", ErrorKind::invalid_input);
    }
    std::string key = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    // A NUL would cut the entry short once it is passed on as a C string in an environment block.
    if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Error("invalid environment override", ErrorKind::invalid_input);
    }
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace vorsa
