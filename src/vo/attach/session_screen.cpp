/*
 * Wraps an optional ScreenRelay: until start() makes one, output passes unchanged and the queries
 * give empty answers. A paint owed through owe_paint() is reported by the first relay() that
 * leaves the terminal outside a sequence.
 */
#include "vo/attach/session_screen.hpp"

#include <algorithm>

#include "screen/terminal.hpp"

namespace vorsa {

namespace {

// The emulator keeps at most kMaxTerminalCells cells: a larger terminal is
// followed in its top rows.
TerminalSize emulated(uint16_t rows, uint16_t cols) {
  const uint16_t c = std::max<uint16_t>(cols, 1);
  // Rows are cut, columns are not: with a limit of 1000 cells, 300 rows of 200 columns would
  // become 5 rows. Zero rows count as 1.
  return {static_cast<uint16_t>(std::clamp<uint32_t>(rows, 1, kMaxTerminalCells / c)), c};
}

}  // namespace

void SessionScreen::start(uint16_t rows, uint16_t cols) {
  const TerminalSize size = emulated(rows, cols);
  // The relay also gets the uncut rows, which can exceed the emulator's.
  relay_ = std::make_unique<ScreenRelay>(size.rows, size.cols, rows);
  paint_owed_ = false;
}

void SessionScreen::resize(uint16_t rows, uint16_t cols) {
  if (!relay_) return;
  const TerminalSize size = emulated(rows, cols);
  relay_->resize(size.rows, size.cols, rows);
}

SessionScreen::Relayed SessionScreen::relay(std::string_view bytes) {
  if (!relay_) return {bytes};
  const ScreenRelay::Relayed relayed = relay_->relay(bytes);
  Relayed r{relayed.bytes, relayed.layout_changed};
  // Checked after the new bytes went through, since they may end the sequence; clearing the flag
  // reports the debt once.
  if (paint_owed_ && !mid_sequence()) {
    paint_owed_ = false;
    r.paint_owed = true;
  }
  return r;
}

bool SessionScreen::mid_sequence() const {
  // A sequence the relay is still holding does not count as one the terminal is inside.
  return relay_ && relay_->terminal().mid_sequence() && !relay_->holding_sequence();
}

std::optional<Margins> SessionScreen::region() const { return relay_ ? relay_->terminal().region() : std::nullopt; }

std::string SessionScreen::resume() const { return relay_ ? relay_->terminal().resume() : std::string(); }

void SessionScreen::printed_elsewhere() {
  if (relay_) relay_->printed_elsewhere();
}

}  // namespace vorsa
