// Keeps a terminal output stream from addressing rows below a number of
// rows: the attach client writes the session's output through one, so that
// a session whose screen is a row shorter than the user's terminal (the
// status bar has the last row) cannot move the real cursor onto the bar or
// put the bar inside its scroll region, where the session's own screen
// clamps the same move to its last row.
//
// Rewritten, when they reach past `rows`: the row of a cursor position (CSI
// row ; col H and f) and of a vertical position (CSI row d), and the bottom
// of a scroll region (CSI top ; bottom r), whose default (absent or 0) is
// the terminal's last row and so is written out. A full reset (ESC c) gives
// the terminal its whole screen as the region: the region of `rows` follows
// it. Everything else passes unchanged.
//
// The stream is scanned as the emulator parses it (an ESC inside a control
// sequence starts a new one, CAN and SUB end it), with its state carried
// over between calls: a control sequence that may need rewriting and is
// cut off at the end of a chunk is held back until its end arrives, so the
// terminal never gets half of one. The controls inside such a sequence
// (executed as they come) are written before the sequence when it is
// rewritten; how the stream is cut never changes what comes out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "screen/sequence.hpp"

namespace vorsa {

class RowClamp {
 public:
  // Bytes of one held sequence kept as they came; beyond them the sequence
  // is written again from its parsed parameters (as the emulator reads
  // them) when it ends.
  static constexpr size_t kMaxHeldBytes = 256;

  // A row count of 0 counts as 1.
  explicit RowClamp(uint16_t rows);

  // From the next sequence on.
  void set_rows(uint16_t rows);

  // What to write for `bytes`: `bytes` itself, or a part of it, when
  // nothing is rewritten and nothing held from before goes out with it;
  // otherwise `out`, which this call fills. A sequence cut off at the end is
  // left out and held.
  std::string_view filter(std::string_view bytes, std::string& out);

 private:
  enum class State : uint8_t { ground, escape, candidate, other };

  // Whether the sequence parsed in seq_ with this final byte reaches past
  // the rows, and what is written for it then.
  bool needs_rewrite(uint8_t final) const;
  void append_rewritten(uint8_t final, std::string& out) const;
  // ESC [ and seq_'s parameters, as the emulator reads them.
  void append_parameters(std::string& out) const;

  uint16_t rows_;
  State state_ = State::ground;
  Sequence seq_;  // the candidate's parameters, as parsed so far
  // The sequence held outgrew kMaxHeldBytes: nothing of it went out, and
  // it is only parsed.
  bool overlong_ = false;
  // The bytes of the sequence cut off at the end of the last chunk.
  std::string held_;
};

}  // namespace vorsa
