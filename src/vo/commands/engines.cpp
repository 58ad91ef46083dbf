#include <nlohmann/json.hpp>

#include "api/listings.hpp"
#include "lib/config/text.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// One line per engine: name (16 columns), availability (9 columns), then the
// command words quoted as a shell would need them.
std::string engines_text(const nlohmann::json& rows) {
  std::string out;
  if (!rows.is_array()) return out;
  for (const nlohmann::json& row : rows) {
    if (!row.is_object()) continue;
    const std::string name = row.value("name", std::string());
    const bool available = row.value("available", false);
    out += pad_right(name, 16) + " " + pad_right(available ? "available" : "missing", 9) + " ";
    bool first = true;
    if (auto it = row.find("command"); it != row.end() && it->is_array()) {
      for (const nlohmann::json& word : *it) {
        if (!word.is_string()) continue;
        out += (first ? "" : " ") + shell_quote(word.get_ref<const std::string&>());
        first = false;
      }
    }
    out += "\n";
  }
  return out;
}

Status cmd_engines(const Invocation& inv, const std::monostate&) {
  nlohmann::json rows = TRY(engines_json(inv.paths));
  if (inv.json) {
    print_json_document(rows);
  } else {
    print_out(engines_text(rows));
  }
  return ok();
}

}  // namespace

Command<std::monostate> engines_command() {
  return {{.name = "engines", .about = "List configured/discovered engines"}, {}, cmd_engines};
}

}  // namespace vorsa
