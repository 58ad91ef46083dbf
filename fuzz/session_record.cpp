// Arbitrary bytes as a session.json and as a worker.identity.json: the
// readers must refuse or accept without crashing, and a record they accept
// must survive being written and read back unchanged (through the sorted
// value that session.json holds and through the generic-value reader).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/json.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/session_record.hpp"

using namespace vorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<SessionRecord> record = read_json_text<SessionRecord>(text);
  if (record) {
    Result<nlohmann::json> value = to_json_value(*record);
    if (value) {
      Result<SessionRecord> again = read_json_text<SessionRecord>(json::to_pretty(*value));
      if (!again || !(*again == *record)) std::abort();
      Result<SessionRecord> from_value = read_json_value<SessionRecord>(*value);
      if (!from_value || !(*from_value == *record)) std::abort();
      if (!to_ordered_json(*record)) std::abort();
    }
  }

  if (Result<json::Value> parsed = json::parse(text)) {
    if (Result<ProcessIdentity> identity = decode_process_identity(*parsed)) {
      Result<json::Value> reparsed = json::parse(encode_process_identity(*identity));
      if (!reparsed) std::abort();
      Result<ProcessIdentity> again = decode_process_identity(*reparsed);
      if (!again || again->pid != identity->pid || again->start_time_ticks != identity->start_time_ticks ||
          again->boot_id != identity->boot_id)
        std::abort();
    }
  }
  return 0;
}
