#include "screen/screen_tracker.hpp"

#include "screen/terminal.hpp"

namespace vorsa {

Result<TerminalSize> validate_size(uint16_t rows, uint16_t cols) {
  const TerminalSize size{rows == 0 ? uint16_t{24} : rows, cols == 0 ? uint16_t{80} : cols};
  if (uint32_t{size.rows} * size.cols > kMaxTerminalCells) {
    return Error(
        cat("terminal size ", size.rows, "x", size.cols, " exceeds the maximum of ", kMaxTerminalCells, " cells"),
        ErrorKind::invalid_input);
  }
  return size;
}

ScreenTracker::ScreenTracker(TerminalSize size)
    : terminal_(std::make_unique<Terminal>(size.rows, size.cols)), margins_(size.rows) {}

ScreenTracker::ScreenTracker(ScreenTracker&&) noexcept = default;
ScreenTracker& ScreenTracker::operator=(ScreenTracker&&) noexcept = default;
ScreenTracker::~ScreenTracker() = default;

Result<ScreenTracker> ScreenTracker::create(uint16_t rows, uint16_t cols) {
  const TerminalSize size = TRY(validate_size(rows, cols));
  return ScreenTracker(size);
}

std::optional<LayoutChange> ScreenTracker::process(std::string_view bytes) {
  const MarginScan scan = margins_.scan(bytes);
  terminal_->feed(bytes);
  const bool alt = terminal_->alt_screen();
  const bool alt_changed = alt != alt_screen_;
  alt_screen_ = alt;
  if (!scan.margins_reset && !scan.erase && !alt_changed) return std::nullopt;
  return LayoutChange{alt, scan.margins_reset, scan.erase};
}

Status ScreenTracker::try_set_size(uint16_t rows, uint16_t cols) {
  const TerminalSize size = TRY(validate_size(rows, cols));
  terminal_->resize(size.rows, size.cols);
  margins_.set_rows(size.rows);
  return ok();
}

std::string ScreenTracker::snapshot() const {
  std::string out;
  if (terminal_->alt_screen()) out += "\x1b[?1049h";
  // The emulator ends its repaint with the region, then the cursor.
  out += terminal_->formatted(margins_.margins());
  return out;
}

std::string ScreenTracker::unfinished() const { return terminal_->unfinished(); }

std::string ScreenTracker::contents() const { return terminal_->plain(); }

bool ScreenTracker::alt_screen() const { return terminal_->alt_screen(); }

TerminalSize ScreenTracker::size() const { return {terminal_->rows(), terminal_->cols()}; }

CursorPosition ScreenTracker::cursor() const { return terminal_->cursor(); }

}  // namespace vorsa
