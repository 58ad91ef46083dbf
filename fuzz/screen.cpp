// Workload output is hostile input: feed arbitrary bytes, interleaved with
// resizes, through the screen tracker and a standalone margin tracker, and
// check that the grid stays consistent, that cutting the output into other
// chunks changes nothing, and that a repaint reproduces the screen.
//
// Input: output bytes, where the marker FF FE followed by rows and columns
// (two little-endian u16) asks for a resize. Segments between markers are
// fed in chunks of varying size so that sequences get split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "screen/margin_tracker.hpp"
#include "screen/screen_tracker.hpp"
#include "screen/terminal.hpp"

namespace {

// Grids above this size get the consistency checks only: walking and
// copying hundreds of thousands of cells per run would starve the fuzzer.
constexpr uint32_t kCompareCells = 16384;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Step {
  std::string_view bytes;
  bool resize = false;
  uint16_t rows = 0;
  uint16_t cols = 0;
};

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

vorsa::ScreenTracker tracker(uint16_t rows, uint16_t cols) {
  return vorsa::ScreenTracker::create(rows, cols).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Step> steps;
  bool small = true;
  for (size_t start = 0;;) {
    const size_t marker = input.find("\xff\xfe", start);
    if (marker == std::string_view::npos || marker + 6 > input.size()) {
      steps.push_back({input.substr(start)});
      break;
    }
    steps.push_back({input.substr(start, marker - start)});
    const auto u16 = [&](size_t at) { return static_cast<uint16_t>(data[at] | (data[at + 1] << 8)); };
    Step resize{{}, true, u16(marker + 2), u16(marker + 4)};
    if (const auto s = vorsa::validate_size(resize.rows, resize.cols)) {
      small = small && uint32_t{s->rows} * s->cols <= kCompareCells;
    }
    steps.push_back(resize);
    start = marker + 6;
  }

  vorsa::ScreenTracker screen = tracker(24, 80);
  vorsa::MarginTracker margins(24);
  std::optional<vorsa::ScreenTracker> whole;  // fed a segment at a time
  if (small) whole = tracker(24, 80);
  for (const Step& step : steps) {
    if (!step.resize) {
      feed(screen, margins, step.bytes);
      if (whole) (void)whole->process(step.bytes);
      continue;
    }
    if (whole) (void)whole->try_set_size(step.rows, step.cols);
    if (screen.try_set_size(step.rows, step.cols)) {
      margins.set_rows(step.rows == 0 ? 24 : step.rows);
      if (small) check(screen.terminal().consistent());
    }
  }
  check(screen.terminal().consistent());
  check(margins.margins() == screen.margin_tracker().margins());
  if (!small) return 0;

  check(whole->margin_tracker().margins() == screen.margin_tracker().margins());
  check(whole->cursor() == screen.cursor());
  check(whole->alt_screen() == screen.alt_screen());
  check(whole->terminal().input_modes() == screen.terminal().input_modes());
  const std::string snapshot = screen.snapshot();
  check(whole->snapshot() == snapshot);
  // The repaint reproduces the screen on a fresh terminal of the same size.
  const vorsa::TerminalSize now = screen.size();
  vorsa::ScreenTracker copy = tracker(now.rows, now.cols);
  (void)copy.process(snapshot);
  check(copy.terminal().consistent());
  check(copy.cursor() == screen.cursor());
  check(copy.alt_screen() == screen.alt_screen());
  check(copy.contents() == screen.contents());
  check(copy.terminal().input_modes() == screen.terminal().input_modes());
  check(copy.snapshot() == snapshot);
  return 0;
}
