/*
 * Wraps one Terminal that parses the output and holds the screen. Feeding a chunk compares the
 * emulator's running counts and its alternate-screen state before and after, while the queries and
 * the repaint read the emulator as the last chunk or resize left it.
 */
#include "screen/screen_tracker.hpp"

#include "screen/terminal.hpp"

namespace vorsa {

ScreenTracker::ScreenTracker(TerminalSize size) : terminal_(std::make_unique<Terminal>(size.rows, size.cols)) {}

// Defaulted here, where Terminal is complete, since the header only declares it and unique_ptr
// must be able to delete it. A moved-from tracker holds a null terminal_, which the other methods
// dereference.
ScreenTracker::ScreenTracker(ScreenTracker&&) noexcept = default;
ScreenTracker& ScreenTracker::operator=(ScreenTracker&&) noexcept = default;
ScreenTracker::~ScreenTracker() = default;

Result<ScreenTracker> ScreenTracker::create(uint16_t rows, uint16_t cols) {
  const TerminalSize size = TRY(validate_size(rows, cols));
  return ScreenTracker(size);
}

std::optional<LayoutChange> ScreenTracker::process(std::string_view bytes) {
  // Counts taken before the feed catch a reset anywhere in the chunk; the alternate screen is
  // compared only at chunk ends, so entering and leaving it within one chunk leaves alt_changed
  // false.
  const uint64_t resets = terminal_->region_resets();
  const uint64_t erases = terminal_->display_erases();
  terminal_->feed(bytes);
  const bool margins_reset = terminal_->region_resets() != resets;
  const bool erased = terminal_->display_erases() != erases;
  const bool alt = terminal_->alt_screen();
  const bool alt_changed = alt != alt_screen_;
  alt_screen_ = alt;
  if (!margins_reset && !erased && !alt_changed) return std::nullopt;
  return LayoutChange{alt, margins_reset, erased};
}

Status ScreenTracker::try_set_size(uint16_t rows, uint16_t cols) {
  const TerminalSize size = TRY(validate_size(rows, cols));
  terminal_->resize(size.rows, size.cols);
  return ok();
}

std::string ScreenTracker::snapshot() const {
  std::string out;
  // The switch comes first, or the cells would be drawn on the main screen.
  if (terminal_->alt_screen()) out += "\x1b[?1049h";
  out += terminal_->formatted();
  return out;
}

std::string ScreenTracker::unfinished() const { return terminal_->unfinished(); }

std::string ScreenTracker::contents() const { return terminal_->plain(); }

bool ScreenTracker::alt_screen() const { return terminal_->alt_screen(); }

TerminalSize ScreenTracker::size() const { return {terminal_->rows(), terminal_->cols()}; }

CursorPosition ScreenTracker::cursor() const { return terminal_->cursor(); }

}  // namespace vorsa
