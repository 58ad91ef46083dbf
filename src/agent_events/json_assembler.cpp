/*
 * Gathers log lines in one buffer and parses it as a JSON value once every brace, bracket and
 * string in it is closed. The scan state lives on between calls of feed, so each line is scanned
 * just once. Buffer and state describe the same text and must be cleared together, which reset
 * does.
 */
#include "agent_events/json_assembler.hpp"

#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

void JsonAssembler::reset() {
  buffer_.clear();
  brace_depth_ = 0;
  bracket_depth_ = 0;
  in_string_ = false;
  escaped_ = false;
}

std::optional<nlohmann::json> JsonAssembler::feed(std::string_view line) {
  const std::string_view trimmed = trim_unicode_space(line);
  // Blank lines between records start no collection; one inside a collection adds only its "\n".
  if (trimmed.empty() && buffer_.empty()) return std::nullopt;
  if (!buffer_.empty()) buffer_.push_back('\n');
  buffer_.append(trimmed);

  // Only ASCII bytes steer the scan, so scanning bytes is scanning characters.
  for (char c : trimmed) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '"') {
        in_string_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      }
      continue;
    }
    switch (c) {
      case '{':
        ++brace_depth_;
        break;
      case '}':
        --brace_depth_;
        break;
      case '[':
        ++bracket_depth_;
        break;
      case ']':
        --bracket_depth_;
        break;
      case '"':
        in_string_ = true;
        break;
      default:
        break;
    }
  }

  if (brace_depth_ < 0 || bracket_depth_ < 0) {
    // More closed than opened: no later line can make this JSON.
    reset();
    return std::nullopt;
  }
  if (in_string_ || escaped_ || brace_depth_ != 0 || bracket_depth_ != 0) {
    // The bound applies only to unbalanced collections, so a record that balances is parsed
    // whatever its size.
    if (buffer_.size() > max_bytes_) reset();
    return std::nullopt;
  }
  // Clearing the state before parsing lets the next line start afresh even when this text does not
  // parse.
  std::string text = std::move(buffer_);
  reset();
  auto value = json::parse_generic(trim_unicode_space(text));
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace vorsa
