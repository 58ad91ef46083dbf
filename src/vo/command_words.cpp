#include "vo/command_words.hpp"

#include <nlohmann/json.hpp>

#include "lib/base/integer.hpp"
#include "lib/base/utf8.hpp"
#include "lib/config/text.hpp"
#include "lib/sys/proc.hpp"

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

std::string quoted_command_line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& q : quote_words(words)) out += cat(out.empty() ? "" : " ", q);
  return out;
}

Result<std::string> quoted_command_line(const nlohmann::json& words) {
  if (!words.is_array()) return Error("command is not a list of words", ErrorKind::invalid_input);
  std::vector<std::string> texts;
  for (const auto& w : words) {
    if (!w.is_string()) return Error("command word is not a string", ErrorKind::invalid_input);
    texts.push_back(w.get<std::string>());
  }
  return quoted_command_line(texts);
}

Result<uint64_t> parse_byte_size(std::string_view text) {
  std::string_view t = trim_ascii_whitespace(text);
  if (t.empty()) return Error("empty byte size", ErrorKind::invalid_input);
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  uint64_t number = TRY(parse_u64(t.substr(0, digits)));
  std::string suffix(trim_ascii_whitespace(t.substr(digits)));
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  uint64_t multiplier;
  if (suffix.empty() || suffix == "b") {
    multiplier = 1;
  } else if (suffix == "k" || suffix == "kb" || suffix == "kib") {
    multiplier = uint64_t{1} << 10;
  } else if (suffix == "m" || suffix == "mb" || suffix == "mib") {
    multiplier = uint64_t{1} << 20;
  } else if (suffix == "g" || suffix == "gb" || suffix == "gib") {
    multiplier = uint64_t{1} << 30;
  } else if (suffix == "t" || suffix == "tb" || suffix == "tib") {
    multiplier = uint64_t{1} << 40;
  } else {
    return Error(cat("unknown byte-size suffix ", lossy_utf8(suffix)), ErrorKind::invalid_input);
  }
  uint64_t bytes;
  if (__builtin_mul_overflow(number, multiplier, &bytes)) {
    return Error("byte size overflow", ErrorKind::invalid_input);
  }
  return bytes;
}

Result<std::map<std::string, std::string>> parse_env(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      return Error("environment override must be KEY=VALUE", ErrorKind::invalid_input);
    }
    std::string key = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Error("invalid environment override", ErrorKind::invalid_input);
    }
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace vorsa
