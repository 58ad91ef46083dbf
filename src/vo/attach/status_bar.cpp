#include "vo/attach/status_bar.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

#include "api/control_client.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/protocol/results.hpp"
#include "lib/session/cgroup_stats.hpp"
#include "lib/session/registry.hpp"
#include "vo/attach/session_switch.hpp"
#include "vo/foreground.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

using namespace std::chrono_literals;

constexpr auto kTransientLife = 2s;
constexpr auto kResizePoll = 200ms;
constexpr auto kTick = 150ms;
constexpr auto kQuietBeforeDraw = 450ms;

// The transient message while it is young; an old one is cleared.
std::optional<std::string> live_transient(AttachShared& s) {
  const auto now = s.now();
  return s.transient.with([now](std::optional<Transient>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - t->at);
    if (age < kTransientLife) return t->text;
    t.reset();
    return std::nullopt;
  });
}

std::string normal_text(AttachShared& s, StatusQueries queries) {
  SessionRecord current = s.record.get();
  if (queries == StatusQueries::cached) {
    if (auto cached = s.composed.get(); cached && cached->session == current.id) return cached->text;
    return compose_status_text(current, std::nullopt, std::nullopt, home_dir());
  }
  std::optional<StatusResult> status;
  if (auto r = rpc(current, op::Status{})) status = std::move(*r);
  std::optional<std::vector<SessionRecord>> records;
  if (auto r = list_records(s.paths)) records = std::move(*r);
  if (records) {
    // The session as the registry has it now: renamed, it goes by its new
    // tag and workspace, on the bar and for the switches made from it
    // (unless the attach moved on to another session meanwhile).
    for (const SessionRecord& r : *records) {
      if (r.id != current.id) continue;
      current = r;
      s.record.with([&](SessionRecord& attached) {
        if (attached.id == r.id) attached = r;
      });
      break;
    }
  }
  std::string text = compose_status_text(current, status, records, home_dir());
  s.composed.set(ComposedText{current.id, text});
  return text;
}

// DECSC and DECRC (ESC 7, ESC 8): a layout leaves the cursor where it was.
// They are the session's once its screen is followed: a paint then puts
// the cursor back from there.
constexpr std::string_view kSaveCursor = "\0337";
constexpr std::string_view kRestoreCursor = "\0338";
// The scroll region back to the whole screen. Row numbers are then those of
// the screen even in origin mode, which counts them from the region's top.
constexpr std::string_view kWholeScreen = "\x1b[r";
// Index, then cursor up, with the region the whole screen: on the last row
// the content scrolls up a line (its top line into the terminal's
// scrollback) and the cursor stays on its line, now one row higher;
// anywhere else the two moves cancel out.
constexpr std::string_view kLiftOffLastRow = "\033D\x1b[A";

// The bar is painted with the region the whole screen, so that it lands on
// the last row whatever the session's origin mode, with the pen reset, in
// ASCII (G0, shifted in), and the session's state is put back after it:
// from its followed screen, or, while there is none, from the save slot.
std::string paint_bytes(const DrawnBar& bar, const SessionScreen& screen) {
  std::string out;
  if (!screen.following()) out += kSaveCursor;
  out += kWholeScreen;
  out += cat("\x1b[", bar.rows, ";1H", "\x1b[0m\x1b[2K\x1b(B\x0f\x1b[7m", bar.text, "\x1b[0m");
  if (screen.following()) {
    out += screen.resume();
    return out;
  }
  if (bar.margins) {
    out += cat("\x1b[", bar.margins->top, ';', bar.margins->bottom, 'r');
  } else {
    out += cat("\x1b[1;", bar.rows - 1, 'r');
  }
  out += kRestoreCursor;
  return out;
}

// The layout of a terminal of `rows` x `cols`, with `g` brought up to it.
// With the session's screen followed (and already of the new size), the
// session's region and cursor are put back from there.
std::string layout_bytes(TermGeom& g, uint16_t rows, uint16_t cols, const SessionScreen& screen) {
  std::string out;
  if (!screen.following()) out += kSaveCursor;
  out += kWholeScreen;
  // A terminal that grew keeps the old bar where it was, now among the
  // session's rows: it is erased. A bar on the new last row is painted
  // over; one below it is off the screen, or wherever the terminal moved
  // it as it shrank.
  if (g.bar_row != 0 && g.bar_row < rows) out += cat("\x1b[0m\x1b[", g.bar_row, ";1H\x1b[2K");
  if (screen.following()) {
    out += screen.resume();
  } else {
    out += kRestoreCursor;
  }
  if (rows >= 3 && !screen.following()) {
    // The cursor must start inside the region: left on the last row (a
    // prompt at the bottom when the attach starts, a terminal that kept it
    // there through a resize) it would stay below it, and every line the
    // session prints would land on the bar.
    out += kLiftOffLastRow;
    out += kSaveCursor;
    out += cat("\x1b[1;", rows - 1, 'r');
    out += kRestoreCursor;
  }
  if (g.bar_row != rows) g.bar_row = 0;
  g.rows = rows;
  g.cols = cols;
  g.status_enabled = rows > 2;
  return out;
}

}  // namespace

void apply_terminal_layout(AttachShared& s, uint16_t rows, uint16_t cols) {
  s.geometry.with([&](TermGeom& g) {
    s.screen.with([&](SessionScreen& screen) { (void)s.term_out.write_locked(layout_bytes(g, rows, cols, screen)); });
  });
}

Status replace_screen(AttachShared& s, std::string_view replay) {
  return s.geometry.with([&](TermGeom& g) {
    std::string bytes(s.terminal_output ? terminal_reset_bytes() : std::string_view());
    // The reset erased the bar and gave the region back the whole screen:
    // laid out again, the terminal scrolls the replay above the status row.
    g.bar_row = 0;
    g.drawn.reset();
    return s.screen.with([&](SessionScreen& screen) {
      // The reset and the layout leave the terminal as a screen starts:
      // cleared, the cursor home, the pen reset, ASCII, autowrap on.
      screen = SessionScreen();
      if (g.rows != 0) {
        bytes += layout_bytes(g, g.rows, g.cols, screen);
        screen.start(content_rows(g.rows), g.cols);
      }
      bytes += screen.relay(replay).bytes;
      return s.term_out.write_locked(bytes);
    });
  });
}

Result<SessionScreen::Relayed> relay_output(AttachShared& s, std::string_view bytes) {
  return s.screen.with([&](SessionScreen& screen) -> Result<SessionScreen::Relayed> {
    const SessionScreen::Relayed relayed = screen.relay(bytes);
    TRY(s.term_out.write_locked(relayed.bytes));
    return relayed;
  });
}

bool draw_status_bar(AttachShared& s, bool force, StatusQueries queries) {
  // Without a status row there is nothing to compose or ask anybody for.
  if (!s.geometry.with([](TermGeom& g) { return g.status_enabled; })) return false;

  std::string text;
  if (auto message = live_transient(s)) {
    text = cat('[', *message, ']');
  } else {
    text = normal_text(s, queries);
  }
  text = replace_controls(text);

  // Fitted, compared and painted against the layout the terminal has now: a
  // resize while the text was composed moves the bar with it.
  return s.geometry.with([&](TermGeom& g) {
    if (!g.status_enabled) return false;
    return s.screen.with([&](SessionScreen& screen) {
      DrawnBar bar{pad_or_truncate(text, g.cols), g.rows, g.cols, screen.region()};
      if (!force && g.drawn == bar) return false;
      // Written now, the paint would be taken as part of the sequence or
      // character the output stopped in; the frame loop makes it once the
      // output has ended that.
      if (screen.mid_sequence()) {
        screen.owe_paint();
        return false;
      }
      (void)s.term_out.write_locked(paint_bytes(bar, screen));
      g.drawn = std::move(bar);
      g.bar_row = g.rows;
      return true;
    });
  });
}

std::string compose_status_text(const SessionRecord& current, const std::optional<StatusResult>& status,
                                const std::optional<std::vector<SessionRecord>>& records,
                                const std::optional<std::string>& home) {
  std::string label = current.engine;
  if (current.profile) label += cat('/', *current.profile);
  if (status) {
    if (auto fg = foreground_override(current.command, status->foreground_command)) label += cat(" -> ", *fg);
  }
  std::string text = cat(current.tag, ':', label, " [", display_workspace(current.workspace, home), ']');

  // What the bar can use of the answer: the cgroup's current memory when the
  // worker counted it.
  std::optional<uint64_t> memory;
  if (status && status->cgroup) memory = read_cgroup_stats_leniently(*status->cgroup).memory_current;
  if (memory) {
    text += cat("  mem ", format_bytes(*memory));
    if (current.limits.memory_bytes) text += cat('/', format_bytes(*current.limits.memory_bytes));
  }

  if (records) {
    std::string entries;
    size_t count = 0;
    for (const SessionRecord& r : *records) {
      if (!path_equal(r.workspace, current.workspace)) continue;
      ++count;
      if (!entries.empty()) entries += ' ';
      entries += cat(count, ':', r.tag);
      if (r.id == current.id) entries += '*';
      const std::optional<Phase> listed = listed_phase(r);
      if (listed != Phase::running) entries += cat('(', listed_state_name(listed), ')');
    }
    if (count >= 2) text += cat("  |  ", entries);
  }
  return text;
}

std::string replace_controls(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    char32_t cp = 0;
    const size_t n = decode_utf8_prefix(rest, &cp);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      out += '?';
    } else {
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  return out;
}

std::string format_bytes(uint64_t n) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024.0, kGiB = kMiB * 1024.0;
  char buf[64];
  const double v = static_cast<double>(n);
  // printf rounds to nearest, an exact tie to the even digit.
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(n));
  } else if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%.0fK", v / kKiB);
  } else if (n < 1073741824) {
    std::snprintf(buf, sizeof buf, "%.0fM", v / kMiB);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fG", v / kGiB);
  }
  return buf;
}

std::string pad_or_truncate(std::string_view text, size_t width) {
  const size_t w = width == 0 ? 1 : width;
  const std::string valid = lossy_utf8(text);
  std::string out;
  size_t used = 0;
  std::string_view rest = valid;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool have_prev = false;
  // One cluster at a time: its bytes and its width, the sum of its code
  // points' widths (East Asian ambiguous ones narrow).
  std::string cluster;
  size_t cluster_width = 0;
  auto commit = [&]() -> bool {
    if (cluster.empty()) return true;
    if (cluster_width > w - used) return false;
    out += cluster;
    used += cluster_width;
    cluster.clear();
    cluster_width = 0;
    return true;
  };
  bool fits = true;
  while (!rest.empty()) {
    char32_t cp = 0;
    const size_t n = decode_utf8_prefix(rest, &cp);
    const auto c = static_cast<utf8proc_int32_t>(cp);
    if (have_prev && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), c, &state)) {
      if (!commit()) {
        fits = false;
        break;
      }
    }
    cluster.append(rest.substr(0, n));
    const int cw = utf8proc_charwidth(c);
    if (cw > 0) cluster_width += static_cast<size_t>(cw);
    prev = cp;
    have_prev = true;
    rest.remove_prefix(n);
  }
  if (fits) (void)commit();
  out.append(w - used, ' ');
  return out;
}

void run_resize_poll(const std::shared_ptr<AttachShared>& s, std::optional<WindowSize> last) {
  while (s->running()) {
    if (auto size = query_window_size(STDOUT_FILENO); !size) {
      last.reset();
    } else if (size = attached_size(*size, true); !last || *last != *size) {
      const uint16_t content = content_rows(size->rows);
      s->screen.with([&](SessionScreen& screen) { screen.resize(content, size->cols); });
      apply_terminal_layout(*s, size->rows, size->cols);
      // The terminal may have rewrapped its rows (a bar split over two of
      // them, lines joined or cut): it gets the session's screen as a
      // fresh attach would, from the worker, which takes the size from
      // that request. Without it, the worker at least gets the size.
      if (!fetch_screen_again(*s)) (void)s->socket.send_control(AttachControl{control::Resize{content, size->cols}});
      last = size;
    }
    (void)s->wait(kResizePoll, false);
  }
}

void run_status_tick(const std::shared_ptr<AttachShared>& s) {
  auto last_paint = s->now();
  auto seen_output = s->last_output.get();
  bool up_to_date = false;
  while (s->running()) {
    const bool refresh = s->wait(kTick, true);
    if (!s->running()) return;
    const auto cur = s->last_output.get();
    up_to_date = up_to_date && cur == seen_output;
    const auto now = s->now();
    const auto since_paint = std::chrono::duration_cast<std::chrono::seconds>(now - last_paint);
    const bool periodic = since_paint.count() > 2;
    if (refresh || periodic || (now - cur >= kQuietBeforeDraw && !up_to_date)) {
      // The frame loop already painted what it had: a refresh paints only
      // when the fresh text differs.
      if (draw_status_bar(*s, periodic)) last_paint = s->now();
      up_to_date = true;
    }
    seen_output = cur;
  }
}

}  // namespace vorsa
