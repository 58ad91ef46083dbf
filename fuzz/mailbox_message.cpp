// Arbitrary bytes as a mailbox message file and as a cursor file: the
// readers must refuse or accept without crashing, and what they accept must
// survive being written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/json.hpp"
#include "messaging/cursor.hpp"
#include "messaging/envelope.hpp"

using namespace vorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (Result<MessageEnvelope> envelope = parse_envelope(text)) {
    if (Result<std::string> file = envelope_file_form(*envelope)) {
      Result<MessageEnvelope> again = parse_envelope(*file);
      if (!again || !(*again == *envelope)) std::abort();
    }
    (void)print_form(*envelope);
  }

  if (Result<Cursor> cursor = parse_cursor(text)) {
    Result<Cursor> again = parse_cursor(json::to_pretty(cursor_json(*cursor)));
    if (!again || !(*again == *cursor)) std::abort();
  }
  return 0;
}
