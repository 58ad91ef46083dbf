// Arbitrary bytes as the input written into a session and as an
// entered-lines.json. The assembler must take any input in any cut into
// writes: it never yields a line holding a line break or longer than its
// bound. A record the reader accepts must survive being written and read
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/json.hpp"
#include "lib/session/entered_lines.hpp"
#include "worker/entered_input.hpp"

using namespace vorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The first byte cuts the rest into writes of that many bytes (0: one).
  if (!text.empty()) {
    const size_t cut = static_cast<unsigned char>(text[0]) == 0 ? text.size() : static_cast<unsigned char>(text[0]);
    LineAssembler assembler;
    LineAssembler::Assembled entered;
    for (std::string_view rest = text.substr(1); !rest.empty();) {
      const std::string_view write = rest.substr(0, cut);
      rest.remove_prefix(write.size());
      assembler.feed(write, entered);
      assembler.end_of_write();
    }
    for (const std::string& line : entered.lines) {
      if (line.empty() || line.size() > kMaxAssembledLine || line.find_first_of("\r\n") != std::string::npos) {
        std::abort();
      }
    }
  }

  if (Result<EnteredLines> lines = EnteredLines::read_text(text)) {
    Result<EnteredLines> again = EnteredLines::read_text(json::to_pretty(lines->to_json_value()));
    if (!again || !(*again == *lines)) std::abort();
  }
  return 0;
}
