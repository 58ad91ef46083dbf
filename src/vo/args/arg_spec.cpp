#include "vo/args/arg_spec.hpp"

#include "lib/base/integer.hpp"
#include "lib/base/utf8.hpp"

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

const ArgSpec* CommandSpec::find_long(std::string_view name) const {
  for (const auto& a : args) {
    if (!a.positional() && a.long_name == name) return &a;
  }
  return nullptr;
}

const ArgSpec* CommandSpec::find_short(char c) const {
  for (const auto& a : args) {
    if (a.short_name != 0 && a.short_name == c) return &a;
  }
  return nullptr;
}

const std::vector<std::string_view>& possible_values(ValueKind kind) {
  static const std::vector<std::string_view> none;
  static const std::vector<std::string_view> states{"idle", "waiting", "working"};
  static const std::vector<std::string_view> shells{"bash", "elvish", "fish", "powershell", "zsh"};
  switch (kind) {
    case ValueKind::agent_state:
      return states;
    case ValueKind::shell:
      return shells;
    default:
      return none;
  }
}

Result<std::uint64_t> parse_unsigned_argument(std::string_view value) { return parse_u64(value, IntSign::allow_plus); }

Status check_value(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::flag:
    case ValueKind::path:
    case ValueKind::os_text:
      return ok();
    case ValueKind::text:
      if (!is_valid_utf8(value)) return Error("invalid UTF-8", ErrorKind::invalid_input);
      return ok();
    case ValueKind::u64:
    case ValueKind::size:
      TRY(parse_unsigned_argument(value));
      return ok();
    case ValueKind::uuid:
      TRY(Uuid::parse(value));
      return ok();
    case ValueKind::agent_state:
    case ValueKind::shell:
      for (auto v : possible_values(kind)) {
        if (v == value) return ok();
      }
      return Error("not a possible value", ErrorKind::invalid_input);
  }
  return ok();
}

Error missing_argument(std::string_view id) {
  return Error(cat("the following required argument was not provided: ", id), ErrorKind::invalid_input);
}

const std::vector<std::string>* Matches::values(std::string_view id) const {
  auto it = values_.find(std::string(id));
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> Matches::optional_text(std::string_view id) const {
  const auto* v = values(id);
  if (v == nullptr || v->empty()) return std::nullopt;
  return v->front();
}

Result<std::string> Matches::text(std::string_view id) const {
  auto v = optional_text(id);
  if (!v) return missing_argument(id);
  return std::move(*v);
}

std::vector<std::string> Matches::list(std::string_view id) const {
  const auto* v = values(id);
  return v == nullptr ? std::vector<std::string>{} : *v;
}

Result<std::optional<std::uint64_t>> Matches::optional_u64(std::string_view id) const {
  auto v = optional_text(id);
  if (!v) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(TRY(parse_unsigned_argument(*v)));
}

Result<std::uint64_t> Matches::u64(std::string_view id) const {
  auto v = TRY(optional_u64(id));
  if (!v) return missing_argument(id);
  return *v;
}

Result<Uuid> Matches::uuid(std::string_view id) const {
  auto v = optional_text(id);
  if (!v) return missing_argument(id);
  return Uuid::parse(*v);
}

Result<std::vector<Uuid>> Matches::uuid_list(std::string_view id) const {
  std::vector<Uuid> out;
  for (const auto& v : list(id)) out.push_back(TRY(Uuid::parse(v)));
  return out;
}

}  // namespace vorsa
