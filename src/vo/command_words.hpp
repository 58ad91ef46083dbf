// A command's words on their way in (the words after `vo start --`) and on
// their way out (shown as a line a shell would read back the same).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "vo/args/cli_args.hpp"

namespace vorsa {

// Each word as UTF-8 text, in order; the first word that is not valid UTF-8
// fails the whole conversion with "command argument must be valid UTF-8",
// so a command is never started with part of its words.
Result<std::vector<std::string>> command_words_to_text(const std::vector<OsString>& words);

// Each word through shell_quote, in order.
std::vector<std::string> quote_words(const std::vector<std::string>& words);

// The quoted words joined by single spaces (how `status`, `launch-spec`
// and `engines` show a command).
std::string quoted_command_line(const std::vector<std::string>& words);

// The same for a JSON array of strings (the "command" of the engine
// listing); anything but an array of strings is refused.
Result<std::string> quoted_command_line(const nlohmann::json& words);

// KEY=VALUE entries into a map sorted by key; later keys replace earlier.
Result<std::map<std::string, std::string>> parse_env(const std::vector<std::string>& entries);

}  // namespace vorsa
