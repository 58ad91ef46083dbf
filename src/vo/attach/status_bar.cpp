#include "vo/attach/status_bar.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>

#include "lib/base/display.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/protocol/control_client.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/protocol/results.hpp"
#include "lib/session/cgroup_stats.hpp"
#include "lib/session/registry.hpp"
#include "vo/attach/terminal_layout.hpp"
#include "vo/foreground.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

using namespace std::chrono_literals;

constexpr auto kTransientLife = 2s;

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

}  // namespace

bool draw_status_bar(AttachShared& s, bool force, StatusQueries queries) {
  // Without a status row there is nothing to compose or ask anybody for.
  if (!s.geometry.with([](TermGeom& g) { return g.status_enabled; })) return false;

  std::string text;
  if (auto message = live_transient(s)) {
    text = cat('[', *message, ']');
  } else {
    text = normal_text(s, queries);
  }
  text = visible_controls(text, LineBreaks::shown);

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
      // A terminal that refuses the paint refuses the session's output
      // too, and the frame loop's next write ends the attach with that.
      (void)s.term_out.write_locked(paint_bytes(bar, screen));
      screen.printed_elsewhere();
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
  if (fits) (void)commit();  // a last cluster too wide is left out, as a cut one is
  out.append(w - used, ' ');
  return out;
}

}  // namespace vorsa
