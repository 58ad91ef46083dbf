// What the worker keeps of the input entered into its session: every byte
// written to the terminal goes through WorkerRuntime::send, which hands what
// it wrote to the session's EnteredInput; whole lines become the session's
// record (lib/session/entered_lines.hpp), kept in memory for the
// `entered_lines` request and in entered-lines.json for the readers that
// come after the worker.
//
// LineAssembler turns keystrokes into the lines a person entered:
//   - CR or LF ends a line (CR LF ends one; an empty line is not recorded),
//     and so does ESC CR or ESC LF (Alt+Enter: a new line within one
//     prompt);
//   - BS and DEL erase the last character (a whole UTF-8 sequence), Ctrl-U
//     the whole line, Ctrl-W the last word and the blanks after it, Ctrl-C
//     drops the line;
//   - a bracketed paste (ESC [ 200 ~ ... ESC [ 201 ~) is text: its line
//     breaks end lines, so a pasted multi-line text is recorded line by
//     line, its last line continuing with what is typed after it;
//   - escape sequences are stripped. Focus and mouse reports and a
//     terminal's answers to a program's questions (cursor position,
//     attributes, modes; colours and the like in a string, which a line
//     break or the end of the write shows to have been typed instead, the
//     line then unknown) pass unseen. Any other key sequence (arrows, Home,
//     End, Delete, function keys, Alt+key, a lone Escape), a Tab outside a
//     paste and any other control character may change the line in ways
//     the bytes do not show (a cursor moved, a history entry recalled, a
//     completion), so a line with text that had one is entered but
//     unknown: the record then says it is not complete. Such a key on a
//     line that stays empty (a choice in a menu) enters nothing. On an
//     empty line, one Escape (an agent's turn stopped), the cursor moved
//     within the line (Left, Right, Home, End) and Delete leave it empty,
//     so the text typed after them is known; any other key may fill it (a
//     history entry recalled, a second Escape bringing back an earlier
//     prompt), and the line typed after it is unknown;
//   - keys a program asked to get as codes (CSI code u, CSI 27;m;code ~):
//     Enter with a modifier is a new line within one prompt (as Alt+Enter),
//     a text key so sent makes its line unknown, whatever it looks like,
//     and any other is a key sequence as above;
//   - a line longer than kMaxAssembledLine is unknown too.
//
// Bytes written while the terminal hides what is typed (echo off in
// canonical mode: a password prompt) are never recorded, and the line they
// end is dropped with them. A program that reads keys one by one (raw mode:
// every agent's interface, a shell's line editor) echoes for itself and
// turns the terminal's echo off for that; its input is recorded.
//
// Lock order: the runtime's input lock -> state_; write_lock_ -> state_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"
#include "lib/session/entered_lines.hpp"

namespace vorsa {

inline constexpr size_t kMaxAssembledLine = size_t{64} * 1024;

class LineAssembler {
 public:
  // What a stretch of input entered.
  struct Assembled {
    std::vector<std::string> lines;  // whole lines, as typed (not normalised)
    size_t unknown = 0;              // lines entered whose text is not known
  };
  void feed(std::string_view bytes, Assembled& out);
  // The end of one write: an ESC that ended it is the Escape key, and a
  // terminal's answer it cut off was typed.
  void end_of_write();
  // Input that the terminal hid: the line being typed goes with it.
  void hidden();

 private:
  enum class State { text, escape, csi, ss3, mouse, report, report_escape };
  void text_byte(unsigned char c, Assembled& out);
  void end_line(Assembled& out);
  void escape_byte(unsigned char c, Assembled& out);
  void csi_byte(unsigned char c, Assembled& out);
  void csi_final(unsigned char final_byte, Assembled& out);
  void escape_key();
  void edit_key(bool within_line);

  State state_ = State::text;
  std::string line_;
  std::string sequence_;      // a CSI's parameter and intermediate bytes, bounded
  bool unsure_ = false;       // a key that may have changed the line unseen
  bool unseen_text_ = false;  // text typed that the line does not show (a key sent as a code)
  bool escaped_ = false;      // an Escape pressed on this line while it was empty
  bool pasting_ = false;
  int mouse_bytes_ = 0;  // of an X10 mouse report, still to skip
};

// Whether the terminal open at `fd` hides what is typed: canonical mode
// with echo off. A terminal that cannot be asked counts as hiding.
bool terminal_hides_input(int fd);

class EnteredInput {
 public:
  // The record kept in `path` (entered-lines.json of the session).
  explicit EnteredInput(std::string path);

  // Bytes written to the terminal, `hidden` when the terminal hid them.
  void typed(std::string_view bytes, bool hidden);
  // The record as it stands.
  EnteredLines lines();
  // Writes the file when the record changed since the last write (and once
  // at first); `at_end` writes it in full, complete when the record is, and
  // no write follows. A file written before the end says it is not
  // complete: lines may come after it.
  Status persist(bool at_end);

 private:
  struct State {
    LineAssembler assembler;
    EnteredLines lines = EnteredLines::create();
    uint64_t changes = 1;  // so that the first round writes the empty record
  };
  const std::string path_;
  Guarded<State> state_;
  Mutex write_lock_;
  uint64_t written_ VORSA_GUARDED_BY(write_lock_) = 0;
  bool ended_ VORSA_GUARDED_BY(write_lock_) = false;
};

}  // namespace vorsa
