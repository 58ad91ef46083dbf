#include "vo/attach/session_screen.hpp"

#include <algorithm>

#include "screen/terminal.hpp"

namespace vorsa {

namespace {

// The emulator keeps at most kMaxTerminalCells cells: a larger terminal is
// followed in its top rows.
TerminalSize emulated(uint16_t rows, uint16_t cols) {
  const uint16_t c = std::max<uint16_t>(cols, 1);
  return {static_cast<uint16_t>(std::clamp<uint32_t>(rows, 1, kMaxTerminalCells / c)), c};
}

}  // namespace

void SessionScreen::start(uint16_t rows, uint16_t cols) {
  const TerminalSize size = emulated(rows, cols);
  tracker_ = ScreenTracker::create(size.rows, size.cols).value();
  clamp_ = RowClamp(rows);
  paint_owed_ = false;
}

void SessionScreen::resize(uint16_t rows, uint16_t cols) {
  if (!tracker_) return;
  const TerminalSize size = emulated(rows, cols);
  (void)tracker_->try_set_size(size.rows, size.cols);
  clamp_.set_rows(rows);
}

SessionScreen::Relayed SessionScreen::relay(std::string_view bytes) {
  if (!tracker_) return {bytes};
  Relayed r;
  r.bytes = clamp_.filter(bytes, out_);
  r.layout_changed = tracker_->process(r.bytes).has_value();
  if (paint_owed_ && !mid_sequence()) {
    paint_owed_ = false;
    r.paint_owed = true;
  }
  return r;
}

bool SessionScreen::mid_sequence() const { return tracker_ && tracker_->terminal().mid_sequence(); }

std::optional<Margins> SessionScreen::region() const {
  if (!tracker_) return std::nullopt;
  const Terminal& t = tracker_->terminal();
  if (t.scroll_top() == 0 && t.scroll_bottom() == t.rows() - 1) return std::nullopt;
  return Margins{static_cast<uint16_t>(t.scroll_top() + 1), static_cast<uint16_t>(t.scroll_bottom() + 1)};
}

std::string SessionScreen::resume() const { return tracker_ ? tracker_->terminal().resume() : std::string(); }

}  // namespace vorsa
