/*
 * Runs a three-state machine over terminal output, gathering parameter bytes in a fixed buffer
 * until a final byte decides what the sequence did. A final 'r' hands that buffer to
 * set_margins_from_buffer(), which checks it against the current row count, while ESC c drops the
 * region and a final 'J' only raises a flag. set_rows() adjusts the same region between scans, so
 * a new height has to be set before the bytes that depend on it are scanned.
 */
#include "screen/margin_tracker.hpp"

#include <algorithm>
#include <cstring>

#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "screen/byte_scan.hpp"

namespace vorsa {

namespace {

constexpr char kEsc = 0x1b;
bool is_cancel(uint8_t b) { return b == 0x18 || b == 0x1a; }  // CAN, SUB

// A decimal u16, digits only (the strict parser, without building an error).
bool parse_decimal_u16(std::string_view text, uint16_t* out) {
  RawInt raw;
  IntErrorKind error;
  if (!parse_raw_int(text, IntSign::digits_only, 0xffff, 0, &raw, &error)) return false;
  *out = static_cast<uint16_t>(raw.magnitude);
  return true;
}

}  // namespace

MarginTracker::MarginTracker(uint16_t rows) : rows_(std::max<uint16_t>(rows, 1)) {}

std::optional<Margins> MarginTracker::margins() const {
  // A shrink can leave a one-row region stored: 5-20 cut to 5 rows becomes 5-5. It is hidden here
  // but kept, so growing back to 24 rows makes it 5-24.
  if (has_margins_ && margins_.top < margins_.bottom) return margins_;
  return std::nullopt;
}

void MarginTracker::set_rows(uint16_t rows) {
  const uint16_t old_rows = rows_;
  rows_ = std::max<uint16_t>(rows, 1);
  if (!has_margins_) return;
  // From 24 to 30 rows, 5-24 becomes 5-30 while 5-20 stays as it is.
  const uint16_t bottom = margins_.bottom == old_rows ? rows_ : std::min(margins_.bottom, rows_);
  if (margins_.top > bottom || (margins_.top == 1 && bottom == rows_)) {
    has_margins_ = false;
    return;
  }
  margins_.bottom = bottom;
}

void MarginTracker::set_margins_from_buffer(MarginScan& out) {
  if (length_ == 0) {
    has_margins_ = false;
    out.margins_reset = true;
    return;
  }
  const std::string_view text(buffer_, length_);
  const size_t semi = text.find(';');
  // With no ';', semi is npos and this takes the whole text. An empty side keeps its default: on
  // 24 rows "5" gives 5-24 and ";10" gives 1-10.
  const std::string_view top_text = text.substr(0, semi);
  uint16_t top = 1;
  uint16_t bottom = rows_;
  if (!top_text.empty() && !parse_decimal_u16(top_text, &top)) return;
  if (semi != std::string_view::npos) {
    const std::string_view bottom_text = text.substr(semi + 1);
    if (!bottom_text.empty() && !parse_decimal_u16(bottom_text, &bottom)) return;
  }
  // A rejected request leaves the earlier region in force and raises no flag.
  if (top == 0 || bottom > rows_ || top >= bottom) return;
  // A whole-screen region is stored as none, as set_rows() does too.
  if (top == 1 && bottom == rows_) {
    has_margins_ = false;
    out.margins_reset = true;
    return;
  }
  has_margins_ = true;
  margins_ = {top, bottom};
}

MarginScan MarginTracker::scan(std::string_view bytes) {
  MarginScan out;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  const auto is_param = [](char c) { return is_ascii_digit(c) || c == ';'; };
  while (p < end) {
    if (state_ == State::ground) {
      // Only ESC matters here: skip to it.
      p = screen_scan::find_escape(p, end);
      if (p == end) break;
      ++p;
      state_ = State::escape;
      continue;
    }
    if (state_ == State::escape) {
      const char b = *p++;
      // ESC starts the sequence afresh; another control is executed
      // inside it, which goes on (CAN and SUB end it).
      if (b == kEsc || (static_cast<uint8_t>(b) < 0x20 && !is_cancel(static_cast<uint8_t>(b)))) continue;
      if (b == '[') {
        state_ = State::csi;
        length_ = 0;
        private_ = false;
      } else {
        if (b == 'c') {
          has_margins_ = false;
          out.margins_reset = true;
        }
        state_ = State::ground;
      }
      continue;
    }
    // Inside a control sequence: first a run of digits and ';', kept up to
    // the buffer's size (one more abandons the sequence).
    const char* run = p;
    while (run < end && is_param(*run)) ++run;
    if (run != p) {
      const auto n = static_cast<size_t>(run - p);
      if (length_ + n > kMaxParameterBytes) {
        // Skips what would still fit plus one byte: with 30 held and a run of 5, p moves 3. As n
        // exceeds the space left, p cannot pass the run's end.
        p += kMaxParameterBytes - length_ + 1;
        state_ = State::ground;
        continue;
      }
      std::memcpy(buffer_ + length_, p, n);
      length_ = static_cast<uint8_t>(length_ + n);
      p = run;
      if (p == end) break;
    }
    const auto b = static_cast<uint8_t>(*p++);
    // A control such as LF matches no branch, so the state and buffer stay and digits around it
    // join up.
    if (b == kEsc) {
      state_ = State::escape;  // a new sequence, as a terminal starts one
    } else if (is_cancel(b)) {
      state_ = State::ground;
    } else if ((b >= '<' && b <= '?') || (b >= 0x20 && b <= 0x2f)) {
      // This keeps a final 'r' from being read as margins, as in CSI ? 1 r; 'J' counts either way.
      private_ = true;
    } else if (b == 'J') {
      out.erase = true;
      state_ = State::ground;
    } else if (b == 'r' && !private_) {
      set_margins_from_buffer(out);
      state_ = State::ground;
    } else if (b >= 0x40 && b <= 0x7e) {
      state_ = State::ground;
    }
  }
  return out;
}

}  // namespace vorsa
