#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/read/listings.hpp"
#include "lib/config/text.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// One line per engine: name (16 columns), availability (9 columns), then the
// command words quoted as a shell would need them.
std::string engines_text(const std::vector<EngineRow>& rows) {
  std::string out;
  for (const EngineRow& row : rows) {
    out += pad_right(row.name, 16) + " " + pad_right(row.available ? "available" : "missing", 9) + " ";
    bool first = true;
    for (const std::string& word : row.command) {
      out += (first ? "" : " ") + shell_quote(word);
      first = false;
    }
    out += "\n";
  }
  return out;
}

Status cmd_engines(const Invocation& inv, const std::monostate&) {
  if (inv.json) {
    print_json_document(TRY(engines_json(inv.paths)));
  } else {
    print_text(engines_text(TRY(engine_rows(inv.paths))));
  }
  return ok();
}

}  // namespace

Command<std::monostate> engines_command() {
  return {{.name = "engines", .about = "List configured/discovered engines"}, {}, cmd_engines};
}

}  // namespace vorsa
