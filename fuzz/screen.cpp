// Workload output is hostile input: feed arbitrary bytes, interleaved with
// resizes, through the screen tracker and a standalone margin tracker, and
// check that the grid stays consistent and that a repaint reproduces it.
//
// Input: output bytes, where the marker FF FE followed by rows and columns
// (two little-endian u16) asks for a resize. Segments between markers are
// fed in chunks of varying size so that sequences get split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screen/margin_tracker.hpp"
#include "screen/screen_tracker.hpp"
#include "screen/terminal.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void feed(vorsa::ScreenTracker& screen, vorsa::MarginTracker& margins, std::string_view bytes) {
  static constexpr size_t kChunks[] = {1, 3, 16, 4096};
  size_t i = 0;
  size_t k = bytes.size() % 4;
  while (i < bytes.size()) {
    const size_t n = std::min(kChunks[k++ % 4], bytes.size() - i);
    (void)screen.process(bytes.substr(i, n));
    margins.scan(bytes.substr(i, n));
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto created = vorsa::ScreenTracker::create(24, 80);
  vorsa::ScreenTracker screen = std::move(created).value();
  vorsa::MarginTracker margins(24);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (;;) {
    const size_t marker = input.find("\xff\xfe", start);
    if (marker == std::string_view::npos || marker + 6 > input.size()) {
      feed(screen, margins, input.substr(start));
      break;
    }
    feed(screen, margins, input.substr(start, marker - start));
    const auto u16 = [&](size_t at) {
      return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
    };
    const uint16_t rows = u16(marker + 2);
    const uint16_t cols = u16(marker + 4);
    if (screen.try_set_size(rows, cols)) {
      margins.set_rows(rows == 0 ? 24 : rows);
      check(screen.terminal().consistent());
    }
    start = marker + 6;
  }
  check(screen.terminal().consistent());
  check(margins.margins() == screen.margin_tracker().margins());
  // The repaint reproduces the screen on a fresh terminal of the same size.
  const vorsa::TerminalSize now = screen.size();
  vorsa::ScreenTracker copy = vorsa::ScreenTracker::create(now.rows, now.cols).value();
  (void)copy.process(screen.snapshot());
  check(copy.terminal().consistent());
  check(copy.cursor() == screen.cursor());
  check(copy.alt_screen() == screen.alt_screen());
  check(copy.contents() == screen.contents());
  check(copy.terminal().input_modes() == screen.terminal().input_modes());
  return 0;
}
