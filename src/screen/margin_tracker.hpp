// Follows the scroll region (DECSTBM) a workload sets, and notices the
// events that invalidate it, by scanning the output stream byte by byte.
//
// The worker runs one inside its ScreenTracker, fed with the workload's
// output, and tells attached clients when a chunk reset the region (a
// layout event). The scan state carries over between calls: a sequence
// split across chunks is still recognised. ESC inside a sequence starts a
// new one and CAN or SUB end it, as the emulator (and a terminal) has it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorsa {

// A scroll region, 1-based inclusive rows.
struct Margins {
  uint16_t top = 1;
  uint16_t bottom = 1;
  bool operator==(const Margins&) const = default;
};

// What one chunk did: each flag is set when at least one byte triggered it.
struct MarginScan {
  bool margins_reset = false;  // the region went back to the whole screen
  bool erase = false;          // an erase-in-display sequence (CSI ... J)
  bool operator==(const MarginScan&) const = default;
};

class MarginTracker {
 public:
  static constexpr size_t kMaxParameterBytes = 32;

  // No margins; a row count of 0 counts as 1.
  explicit MarginTracker(uint16_t rows);

  // The tracked region, but only when it spans more than one row.
  std::optional<Margins> margins() const;
  uint16_t rows() const { return rows_; }

  // The screen changed height: a region anchored to the bottom row follows
  // it, any other is cut to the new height; a region that becomes the whole
  // screen or falls outside it is dropped.
  void set_rows(uint16_t rows);

  MarginScan scan(std::string_view bytes);

 private:
  enum class State : uint8_t { ground, escape, csi };
  void set_margins_from_buffer(MarginScan& out);

  char buffer_[kMaxParameterBytes] = {};
  uint8_t length_ = 0;
  State state_ = State::ground;
  bool private_ = false;
  bool has_margins_ = false;
  Margins margins_;
  uint16_t rows_ = 1;
};

}  // namespace vorsa
