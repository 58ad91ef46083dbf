#include "vo/output.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "api/listings.hpp"
#include "lib/base/json.hpp"
#include "lib/session/paths.hpp"

namespace vorsa {

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_json_document(const nlohmann::json& document) { print_out(json::to_pretty(document)); }

Status print_session_listing(const Paths& paths, bool running) {
  print_json_document(TRY(snapshot_json(paths, running)));
  return ok();
}

std::string pad_right(std::string_view text, size_t width) {
  size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace vorsa
