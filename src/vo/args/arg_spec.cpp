/*
 * Looks up subcommands and arguments by name in a CommandSpec, checks a value against its
 * argument's kind, and reads matched values back by declaration position. The lookups return
 * pointers into the spec tree, and Matches uses the addresses of arguments as keys, so the tree
 * must stay in place while either is in use.
 */
#include "vo/args/arg_spec.hpp"

#include "lib/base/integer.hpp"
#include "lib/base/utf8.hpp"
#include "lib/base/uuid.hpp"

namespace vorsa {

const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
  for (const auto& sub : subcommands) {
    if (sub.name == word) return &sub;
    for (auto alias : sub.aliases) {
      if (alias == word) return &sub;
    }
  }
  return nullptr;
}

const ArgSpec* CommandSpec::find_long(std::string_view word) const {
  for (const auto& a : args) {
    // Positionals have an empty long name, which would otherwise match the empty name in `--=x`.
    if (!a.positional() && a.long_name == word) return &a;
  }
  return nullptr;
}

const ArgSpec* CommandSpec::find_short(char c) const {
  for (const auto& a : args) {
    if (a.short_name != 0 && a.short_name == c) return &a;
  }
  return nullptr;
}

Result<std::uint64_t> parse_unsigned_argument(std::string_view value) { return parse_u64(value, IntSign::allow_plus); }

Status check_value(const ArgSpec& arg, std::string_view value) {
  switch (arg.kind) {
    case ValueKind::flag:
    case ValueKind::path:
    case ValueKind::os_text:
      return ok();
    case ValueKind::text:
      if (!is_valid_utf8(value)) return Error("invalid UTF-8", ErrorKind::invalid_input);
      return ok();
    case ValueKind::u64:
    case ValueKind::size:
      // Only success matters here; the number is dropped, as Matches keeps the text.
      TRY(parse_unsigned_argument(value));
      return ok();
    case ValueKind::uuid:
      TRY(Uuid::parse(value));
      return ok();
    case ValueKind::choice:
      for (auto choice : arg.choices) {
        if (choice == value) return ok();
      }
      return Error("not a possible value", ErrorKind::invalid_input);
  }
  return ok();
}

// Null means either a position out of range or an argument without values.
const std::vector<std::string>* Matches::values(size_t position) const {
  if (position >= command_->args.size()) return nullptr;
  auto it = values_.find(&command_->args[position]);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace vorsa
