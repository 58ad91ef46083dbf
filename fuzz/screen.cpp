// Workload output is hostile input: feed arbitrary bytes, interleaved with
// resizes, through the screen tracker and the relay an attach writes it
// through, and check that the grid stays
// consistent, that cutting the output into other chunks changes nothing
// (of the screen, or of what a terminal fed the relay's output shows), and
// that a repaint
// reproduces the screen: cells, attributes, cursor and modes, and where the
// next bytes land.
//
// Input: output bytes, where the marker FF FE followed by rows and columns
// (two little-endian u16) asks for a resize. Segments between markers are
// fed in chunks of varying size so that sequences get split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "screen/screen_relay.hpp"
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

// The relay's output, of the stream fed whole and in chunks, each to a
// terminal a row taller than the session's screen.
struct Relayed {
  vorsa::ScreenRelay whole{24, 80, 24};
  vorsa::ScreenRelay chunked{24, 80, 24};
  vorsa::Terminal shown_whole{25, 80};
  vorsa::Terminal shown_chunked{25, 80};
};

void feed(vorsa::ScreenTracker& screen, Relayed& relayed, std::string_view bytes) {
  static constexpr size_t kChunks[] = {1, 3, 16, 4096};
  size_t i = 0;
  size_t k = bytes.size() % 4;
  while (i < bytes.size()) {
    const size_t n = std::min(kChunks[k++ % 4], bytes.size() - i);
    (void)screen.process(bytes.substr(i, n));
    relayed.shown_chunked.feed(relayed.chunked.relay(bytes.substr(i, n)).bytes);
    i += n;
  }
  relayed.shown_whole.feed(relayed.whole.relay(bytes).bytes);
}

vorsa::ScreenTracker tracker(uint16_t rows, uint16_t cols) { return vorsa::ScreenTracker::create(rows, cols).value(); }

// Every cell alike: character, width, marks and style (underline style and
// colour and overline included). A blank reads as a space either way.
bool same_cells(const vorsa::Terminal& a, const vorsa::Terminal& b) {
  for (uint16_t r = 0; r < a.rows(); ++r) {
    for (uint16_t c = 0; c < a.cols(); ++c) {
      const vorsa::Cell& x = a.cell(r, c);
      const vorsa::Cell& y = b.cell(r, c);
      if (x.width != y.width) return false;
      if (x.width == 0) continue;
      if ((x.ch == 0 ? ' ' : x.ch) != (y.ch == 0 ? ' ' : y.ch) || x.mark_count != y.mark_count ||
          !(a.style(r, c) == b.style(r, c))) {
        return false;
      }
      for (uint8_t m = 0; m < x.mark_count; ++m) {
        if (a.marks(r, c)[m] != b.marks(r, c)[m]) return false;
      }
    }
  }
  return true;
}

bool same_modes(const vorsa::Terminal& a, const vorsa::Terminal& b) {
  return a.pen() == b.pen() && a.pending_wrap() == b.pending_wrap() && a.autowrap() == b.autowrap() &&
         a.insert_mode() == b.insert_mode() && a.cursor_visible() == b.cursor_visible() &&
         a.cursor_style() == b.cursor_style();
}

// A cursor in origin mode outside the region (a DECRC can leave it there)
// is repainted in its place without origin mode.
bool restorable_origin(const vorsa::Terminal& t) {
  return !t.origin_mode() || (t.cursor().row >= t.scroll_top() && t.cursor().row <= t.scroll_bottom());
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
  Relayed relayed;
  for (vorsa::Terminal* t : {&relayed.shown_whole, &relayed.shown_chunked}) t->feed("\x1b[1;24r");
  std::optional<vorsa::ScreenTracker> whole;  // fed a segment at a time
  if (small) whole = tracker(24, 80);
  for (const Step& step : steps) {
    if (!step.resize) {
      feed(screen, relayed, step.bytes);
      if (whole) (void)whole->process(step.bytes);
      continue;
    }
    if (whole) (void)whole->try_set_size(step.rows, step.cols);
    if (screen.try_set_size(step.rows, step.cols)) {
      if (small) {
        // The terminal too: a row taller, as an attach lays it out.
        const vorsa::TerminalSize s = screen.size();
        relayed.whole.resize(s.rows, s.cols, s.rows);
        relayed.chunked.resize(s.rows, s.cols, s.rows);
        for (vorsa::Terminal* t : {&relayed.shown_whole, &relayed.shown_chunked}) {
          t->resize(static_cast<uint16_t>(s.rows + 1), s.cols);
          t->feed(vorsa::cat("\x1b[1;", s.rows, "r"));
        }
      }
      if (small) check(screen.terminal().consistent());
    }
  }
  check(screen.terminal().consistent());
  if (!small) return 0;
  check(relayed.whole.terminal().cursor() == screen.cursor());
  check(relayed.shown_whole.cursor() == relayed.shown_chunked.cursor());
  check(same_cells(relayed.shown_whole, relayed.shown_chunked));

  check(whole->terminal().region() == screen.terminal().region());
  check(whole->terminal().origin_mode() == screen.terminal().origin_mode());
  check(whole->cursor() == screen.cursor());
  check(whole->alt_screen() == screen.alt_screen());
  check(whole->terminal().input_modes() == screen.terminal().input_modes());
  const std::string snapshot = screen.snapshot();
  check(whole->snapshot() == snapshot);
  // What a detaching client writes after leaving the alternate screen (CAN
  // ends a sequence the output was in) puts every way of reporting keys
  // back.
  (void)whole->process("\x18\x1b[?1049l" + vorsa::keyboard_reset(whole->terminal().input_modes()));
  check(whole->terminal().input_modes().keyboard == vorsa::KeyboardModes{});
  check(!whole->terminal().input_modes().focus_events);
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
  check(same_cells(copy.terminal(), screen.terminal()));
  check(same_modes(copy.terminal(), screen.terminal()));
  check(copy.terminal().region() == screen.terminal().region());
  // Origin mode, and the program's next bytes landing in the same cells (a
  // character after a pending wrap, positions relative to the region in
  // origin mode), where the repaint can restore them: the output must not
  // end inside a sequence, and a cursor in origin mode must be inside the
  // region.
  if (screen.terminal().mid_sequence() || !restorable_origin(screen.terminal())) return 0;
  check(copy.terminal().origin_mode() == screen.terminal().origin_mode());
  static constexpr std::string_view kProbe = "Z\x1b[1;1HQ\r\n\x1b[2;3HW\x1b[4;1H\x1b[1;4:3;58;5;2;53mV";
  (void)screen.process(kProbe);
  (void)copy.process(kProbe);
  check(copy.cursor() == screen.cursor());
  check(copy.contents() == screen.contents());
  check(same_cells(copy.terminal(), screen.terminal()));
  return 0;
}
