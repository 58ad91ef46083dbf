// Our terminal emulator: a table-driven VT/ECMA-48 parser, a UTF-8 decoder
// that holds an incomplete sequence across feeds, and a cell grid without
// scrollback (a primary and an alternate grid).
//
// Workload output is hostile input. Every count and cursor is clamped before
// use, the parameter list is bounded, no recursion, and nothing is
// allocated while feeding: the grids are allocated only by the constructor
// and resize, and never hold more than kMaxTerminalCells cells each.
//
// Where things are: the parser's tables and feed loop in parser.cpp, the
// grid in grid.cpp, construction and size in terminal.cpp, what each
// control and sequence does in controls.cpp, printing in printing.cpp,
// what they do to the cursor and the grids in screen_operations.cpp, the
// SGR codes in sgr.cpp, the repaint in repaint.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/utf8.hpp"
#include "screen/cell.hpp"
#include "screen/geometry.hpp"
#include "screen/grid.hpp"
#include "screen/sequence.hpp"

namespace vorsa {

enum class MouseMode : uint8_t { none, x10, normal, button, any };         // 9, 1000, 1002, 1003
enum class MouseEncoding : uint8_t { x10, utf8, sgr, urxvt, sgr_pixels };  // -, 1005, 1006, 1015, 1016

// The kitty keyboard protocol's flags of one screen: a stack, pushed with
// CSI > flags u and popped with CSI < n u (a pop that empties it resets
// the flags), whose top, or with the stack empty the flags outside it, CSI
// = flags ; mode u sets (mode 1), adds to (2) or takes from (3).
struct KeyFlagStack {
  static constexpr size_t kMaxDepth = 16;       // a push onto a full stack drops its oldest entry
  std::array<uint8_t, kMaxDepth> entries = {};  // [0, depth) in use, the rest 0
  uint8_t depth = 0;
  uint8_t base = 0;  // the flags with the stack empty

  uint8_t flags() const { return depth == 0 ? base : entries[depth - 1]; }
  bool operator==(const KeyFlagStack&) const = default;
};

// How the keyboard reports keys, beyond the DEC modes: the kitty flags of
// each screen, and xterm's key modifier options (XTMODKEYS, CSI > Pp ; Pv
// m) by resource Pp (0 modifyKeyboard, 1 modifyCursorKeys, 2
// modifyFunctionKeys, 4 modifyOtherKeys): a value, -1 when disabled (CSI >
// Pp n), nothing when at the terminal's initial value.
struct KeyboardModes {
  static constexpr size_t kModifierResources = 8;
  KeyFlagStack main_flags;
  KeyFlagStack alt_flags;
  std::array<std::optional<int16_t>, kModifierResources> modifiers;
  bool operator==(const KeyboardModes&) const = default;
};

// The modes a repaint restores on the user's terminal.
struct InputModes {
  bool app_cursor_keys = false;  // DECCKM
  bool app_keypad = false;       // DECKPAM
  bool bracketed_paste = false;  // 2004
  bool focus_events = false;     // 1004
  MouseMode mouse = MouseMode::none;
  MouseEncoding mouse_encoding = MouseEncoding::x10;
  KeyboardModes keyboard;
  bool operator==(const InputModes&) const = default;
};

// The bytes that undo, on a terminal that got the same output as the
// emulator whose modes these are, the ways of reporting keys that a
// program set and that a shell does not expect: the kitty flags popped on
// both screens (the alternate one entered and left for it), the key
// modifier options back to their initial values, focus reporting off.
// Meant to follow a reset that leaves the alternate screen, when a client
// detaches; empty when none is set.
std::string keyboard_reset(const InputModes& modes);

// What ends a control: its own byte (a C0 control), or the final byte of
// an escape sequence or of a control sequence.
enum class ControlKind : uint8_t { c0, escape, csi };

// Told by a feed, as the emulator parses, of the controls and sequences
// that move the cursor down, set or reset the scroll region, insert and
// delete lines or repeat a character, before it acts on them (its state is the one they meet),
// and of every control that ended a wait to wrap, after it acted.
// `at` points at the byte that ends it in the bytes being fed (a
// sequence's final byte); it began at Terminal::sequence_start(). Only a
// feed of bytes calls it.
class FeedObserver {
 public:
  // LF, VT or FF.
  virtual void line_feed(const uint8_t* at) = 0;
  // ESC c, ESC D, ESC E or ESC # 8 (final '8').
  virtual void escape(uint8_t final, const uint8_t* at) = 0;
  // A control sequence ending in H, f, d, r, J, K, X, P, @, B, e, E, L, M,
  // p or b,
  // with any marker or intermediate; its parameters are
  // Terminal::sequence().
  virtual void control_sequence(uint8_t final, const uint8_t* at) = 0;
  // Printing the character that starts at `at` first wraps to the next
  // row: `at` is the start of the feed when the character began in an
  // earlier one, null when it is not among the bytes fed (a repetition).
  virtual void wrap(const uint8_t* at) = 0;
  // The control that ends at `at` ended the cursor's waiting to wrap (a
  // character printed, a repetition among them, never calls it). Called
  // after it acted, with the sequence still Terminal::sequence().
  virtual void wait_ended(ControlKind kind, const uint8_t* at) = 0;
  // The control that ends at `at` restored a saved cursor (DECRC, CSI u,
  // leaving the alternate screen), after it acted.
  virtual void cursor_restored(const uint8_t* at) = 0;

 protected:
  FeedObserver() = default;
  FeedObserver(const FeedObserver&) = default;
  FeedObserver& operator=(const FeedObserver&) = default;
  ~FeedObserver() = default;
};

class Terminal {
 public:
  // The size must satisfy validate_size (both at least 1).
  Terminal(uint16_t rows, uint16_t cols);

  // Some terminals follow laxer rules than this emulator's own (xterm's),
  // and tests stand one in for a user's terminal with them: as tmux does,
  // the cursor waiting to wrap stands past the last column, so that
  // erasing, inserting and deleting characters there finds no cell, and
  // every control that does not set the column keeps the wait (a move left
  // starts from past the last column); a soft reset does nothing, a screen
  // alignment keeps origin mode, a repetition repeats only right after a
  // character, and the cursor saved on entering the alternate screen is
  // kept apart from the one DECSC saves.
  void follow_lax_rules() { lax_ = true; }

  void feed(std::string_view bytes);
  // From the next feed on (null: none); it must outlive its use.
  void set_observer(FeedObserver* observer) { observer_ = observer; }
  // Keeps the text that still fits (dropping rows above the cursor when the
  // screen gets shorter than the cursor row), clamps cursors, resets the
  // scroll region.
  void resize(uint16_t rows, uint16_t cols);

  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  bool alt_screen() const { return alt_active_; }
  // How many times the output switched screens, or entered the alternate
  // screen again (which clears it), since construction.
  uint32_t screen_switches() const { return screen_switches_; }
  CursorPosition cursor() const { return {cur_.row, cur_.col}; }
  bool cursor_visible() const { return cursor_visible_; }
  // The cursor's shape as DECSCUSR sets it (0: the terminal's default).
  uint8_t cursor_style() const { return cursor_style_; }
  InputModes input_modes() const { return modes_; }
  const Style& pen() const { return cur_.pen; }
  // A cell of the grid in use; row and col must be in range.
  const Cell& cell(uint16_t row, uint16_t col) const { return grid().line(row)[col]; }
  // Its whole style, the underline colour included.
  Style style(uint16_t row, uint16_t col) const { return grid().style(row, col); }
  // The combining marks of that cell (the first mark_count are valid).
  const Marks& marks(uint16_t row, uint16_t col) const { return grid().line_marks(row)[col]; }
  // The 0-based scroll region (inclusive).
  uint16_t scroll_top() const { return top_; }
  uint16_t scroll_bottom() const { return bottom_; }
  // The same, 1-based; none when it is the whole screen.
  std::optional<Margins> region() const;
  bool origin_mode() const { return cur_.origin; }
  // How many sequences so far set the scroll region to the whole screen
  // (DECSTBM, a full or soft reset, DECALN; a resize does not count) and
  // erased the display (ED, DECSED): compared around a feed, they tell
  // what it did to the screen's layout.
  uint64_t region_resets() const { return region_resets_; }
  uint64_t display_erases() const { return display_erases_; }
  // The cursor sits on the last column and the next character starts the
  // next row.
  bool pending_wrap() const { return cur_.pending_wrap; }
  // What prints, on a terminal in this one's character sets, the character
  // that a repetition (CSI b) prints followed by `repetitions` (of it, in
  // the same set), and the columns it takes: empty and 0 when there is
  // none.
  std::string repeated_text(std::string_view repetitions = {}) const;
  int repeat_width() const;
  // Nothing but characters came since the last one printed: a terminal
  // that repeats only right after a character would repeat it.
  bool follows_character() const { return follows_character_; }
  bool autowrap() const { return autowrap_; }
  bool insert_mode() const { return insert_; }
  // What was fed ends inside an escape sequence, a string or a UTF-8
  // character, which the next bytes continue.
  bool mid_sequence() const { return state_ != 0 || utf8_.pending(); }
  // Inside an escape or control sequence or a string (not a character).
  bool in_sequence() const { return state_ != 0; }
  // Inside ESC, or ESC [ and parameters without a private marker or an
  // intermediate byte so far: a sequence that may still end in any final.
  bool at_plain_parameters() const;
  // The sequence parsed so far or just ended (valid during an observer's
  // call, and while in_sequence()).
  const Sequence& sequence() const { return seq_; }
  // Where the sequence being parsed began (its ESC) in the bytes of the
  // feed that runs or ran last; null when it began in an earlier feed.
  const uint8_t* sequence_start() const { return seq_start_; }
  // Where the sequence or character being parsed began, as above.
  const uint8_t* unfinished_start() const { return state_ != 0 ? seq_start_ : char_start_; }
  // The bytes that bring a terminal's parser, at rest, to where this
  // one stands when mid_sequence(): ESC and what was parsed of the
  // sequence since (its parameters as parsed, without the controls in it,
  // which were executed), the start of a string (its first
  // kMaxUnfinishedBytes bytes) or of a character. Empty at rest.
  std::string unfinished() const;
  static constexpr size_t kMaxUnfinishedBytes = 256;

  // Checks every invariant of the grids and cursors (for tests and fuzzing;
  // it walks every cell).
  bool consistent() const;
  // The work done since construction: cells written, cleared or moved and
  // rows moved or looked at (for tests and benchmarks, which bound it).
  uint64_t work() const { return main_.work() + alt_.work(); }

  // Escape sequences that repaint the grid in use on a fresh terminal, set
  // the pen, place the cursor, and restore visibility, origin mode and
  // input modes. On the alternate screen the main screen beneath it is
  // painted first, so that leaving the alternate screen shows it. With a
  // scroll region smaller than the screen, the repaint ends by setting it
  // and placing the cursor again, in origin mode and waiting to wrap when
  // it is (a cursor in origin mode outside the region, where a DECRC can
  // leave it, keeps its place without origin mode).
  std::string formatted() const;
  // The plain text of the grid in use: one line per row, trailing blanks
  // dropped, rows joined by "\n", trailing empty rows dropped, no final
  // newline.
  std::string plain() const;
  // What puts this emulator's cursor state back on a terminal that shows
  // its screen in its top rows, after something was drawn further down:
  // the scroll region, the cursor (relative to the region in origin mode,
  // and waiting to wrap when it is), the pen and the character sets. The
  // drawing may leave the cursor anywhere, any region, the pen reset and
  // G0 ASCII in use; it must leave origin mode, autowrap and insert mode as
  // they were. A cursor in origin mode outside the region (a DECRC can put
  // it there) is put at the nearest place the region lets it reach.
  std::string resume() const;
  // What a soft reset (CSI ! p) that is about to act here does, as
  // sequences that do it on a terminal whose own soft reset does less, or
  // nothing: origin mode off, autowrap on, insert mode off, the cursor
  // shown, normal cursor keys and keypad, the pen and the character sets
  // reset, and the saved cursor saved again at home; each only where it
  // changes something. It may leave the cursor at home.
  std::string soft_reset_effects() const;

 private:
  friend class Repaint;

  struct Cursor {
    static constexpr uint8_t kG0Drawing = 1;
    static constexpr uint8_t kG1Drawing = 2;
    static constexpr uint8_t kShiftOut = 4;

    bool line_drawing() const { return (charsets & kShiftOut) ? (charsets & kG1Drawing) : (charsets & kG0Drawing); }

    uint16_t row = 0;
    uint16_t col = 0;
    bool pending_wrap = false;
    bool origin = false;
    Style pen;
    uint8_t charsets = 0;  // bit 0: G0 is line drawing, bit 1: G1, bit 2: G1 shifted in
  };

  Grid& grid() { return alt_active_ ? alt_ : main_; }
  const Grid& grid() const { return alt_active_ ? alt_ : main_; }

  // The parser (parser.cpp).
  const uint8_t* feed_ground(const uint8_t* p, const uint8_t* end);
  const uint8_t* feed_csi(const uint8_t* p, const uint8_t* end);
  void step(uint8_t b);
  void keep_unfinished(const uint8_t* begin, const uint8_t* end);
  void observe_csi(uint8_t final);
  // `p` when it points into the bytes being fed, else null.
  const uint8_t* fed(const uint8_t* p) const;
  // Acts on a control or sequence that ends with byte `b` at at_.
  void dispatch(ControlKind kind, uint8_t b);

  // Controls and sequences.
  void execute(uint8_t b);
  void esc_dispatch(uint8_t final);
  void csi_dispatch(uint8_t final);
  void csi_private(uint8_t final);
  void csi_intermediate(uint8_t final);
  void csi_keyboard(uint8_t final);
  void set_mode(bool private_marker, bool on);
  void set_private_mode(uint32_t mode, bool on);
  void set_screen_mode(uint32_t mode, bool on);
  void set_margins();
  void clear_tabs(uint32_t mode);
  void print(uint32_t cp);
  void add_mark(uint32_t cp);
  void print_ascii(const uint8_t* p, size_t n);
  template <typename Next>
  void insert_run(size_t count, int width, Next next);
  void repeat(uint32_t count);

  // Cursor and screen operations (all clamp their arguments).
  void clear_cells(uint16_t row, uint16_t from, uint16_t to);
  void scroll_up(uint16_t top, uint16_t bottom, uint32_t n);
  void scroll_down(uint16_t top, uint16_t bottom, uint32_t n);
  void index();
  void reverse_index();
  void carriage_return();
  void move_to(int row, int col);
  void move_to_col(int col);
  void move_rows(int delta);
  void erase_display(uint32_t mode);
  void erase_line(uint32_t mode);
  void erase_chars(uint32_t n);
  void insert_cells(uint32_t n);
  void delete_cells(uint32_t n);
  void insert_lines(uint32_t n);
  void delete_lines(uint32_t n);
  void tab_forward(uint32_t n);
  void tab_backward(uint32_t n);
  void save_cursor();
  // The cursor of the screen in use saved, or `saved`.
  void restore_cursor(const Cursor* saved = nullptr);
  void switch_screen(bool alt);
  void reset_tabs(uint16_t from);
  void set_region(uint16_t top, uint16_t bottom);
  // The whole screen, by a sequence (counted).
  void reset_region();
  void screen_alignment();
  void full_reset();
  void soft_reset();
  Cell blank() const;
  // Under the lax rules, the cursor waits to wrap past the last column.
  bool waits_past_last() const { return lax_ && cur_.pending_wrap; }

  uint16_t rows_;
  uint16_t cols_;
  Grid main_;
  Grid alt_;
  std::vector<uint8_t> tabs_;
  bool tabs_default_ = true;  // a stop every 8 columns
  bool alt_active_ = false;
  uint32_t screen_switches_ = 0;
  Cursor cur_;
  Cursor saved_main_;
  Cursor saved_alt_;
  // Under the lax rules, the cursor saved on entering the alternate
  // screen, apart from the one saved with DECSC.
  Cursor saved_apart_;
  uint16_t top_ = 0;
  uint16_t bottom_ = 0;
  bool autowrap_ = true;
  bool insert_ = false;
  bool cursor_visible_ = true;
  uint8_t cursor_style_ = 0;
  InputModes modes_;
  uint32_t last_char_ = 0;  // for REP; 0 before anything was printed
  bool follows_character_ = false;
  bool restored_ = false;  // by the control being acted on
  bool lax_ = false;
  uint64_t region_resets_ = 0;
  uint64_t display_erases_ = 0;

  // Parser state.
  uint8_t state_ = 0;
  Sequence seq_;
  // UTF-8 decoding.
  Utf8Decoder utf8_;
  // Where the sequence and the character being parsed began in the bytes
  // of the current feed (null: in an earlier one), those bytes, and the
  // byte acted on, for the observer.
  const uint8_t* seq_start_ = nullptr;
  const uint8_t* char_start_ = nullptr;
  const uint8_t* feed_begin_ = nullptr;
  const uint8_t* feed_end_ = nullptr;
  const uint8_t* at_ = nullptr;
  const uint8_t* print_at_ = nullptr;  // the start of the character printed
  FeedObserver* observer_ = nullptr;
  // The raw start of an unfinished string or character (see unfinished()).
  std::array<uint8_t, kMaxUnfinishedBytes> unfinished_ = {};
  uint16_t unfinished_length_ = 0;
};

}  // namespace vorsa
