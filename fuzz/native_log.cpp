// Arbitrary bytes as an agent's native log: every line goes through the
// record assembler, every record through each engine's translation,
// and every event out as a JSON line and a human line. Nothing may crash,
// a JSON line must read back as one JSON object, and a human line made safe
// for a terminal must hold no control character but line feed and tab. The
// same bytes as a session's output: what shows of them (the text a log's
// turns are looked for in) never grows and holds no control character,
// escape or white space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_events/json_assembler.hpp"
#include "agent_events/transcript.hpp"
#include "agent_events/transcript_ownership.hpp"
#include "agent_events/translate.hpp"
#include "lib/base/display.hpp"
#include "lib/base/json.hpp"
#include "lib/base/shown_text.hpp"
#include "lib/base/utf8.hpp"

using namespace vorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string shown = shown_text(bytes);
  if (shown.size() > bytes.size()) std::abort();
  for (char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) std::abort();
  }
  const std::string text = lossy_utf8(bytes);
  JsonAssembler assembler(4096);
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto record = assembler.feed(line);
    if (!record) continue;
    for (const EngineReader& engine : engine_readers()) {
      for (UnifiedEvent& e : translate(engine, "claude", *record).events) {
        e.raw = *record;
        auto back = json::parse_generic(to_json_text(e));
        if (!back || !back->is_object()) std::abort();
        const std::string human = visible_controls(render_human(e));
        for (size_t i = 0; i < human.size(); ++i) {
          const auto c = static_cast<unsigned char>(human[i]);
          if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) std::abort();
          // No C1 control either: U+0080..U+009F is 0xC2 0x80..0x9F.
          if (c == 0xc2 && i + 1 < human.size() && static_cast<unsigned char>(human[i + 1]) <= 0x9f) std::abort();
        }
      }
    }
  }
  return 0;
}
