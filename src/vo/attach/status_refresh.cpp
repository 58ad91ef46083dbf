#include "vo/attach/status_refresh.hpp"

#include <unistd.h>

#include "lib/protocol/attach_message.hpp"
#include "vo/attach/session_switch.hpp"
#include "vo/attach/status_bar.hpp"
#include "vo/attach/terminal_layout.hpp"

namespace vorsa {

namespace {

using namespace std::chrono_literals;

constexpr auto kResizePoll = 200ms;
constexpr auto kTick = 150ms;
constexpr auto kQuietBeforeDraw = 450ms;

}  // namespace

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
      // that request. Without it, the worker at least gets the size; a
      // connection that cannot take that has ended, which the frame loop's
      // read finds.
      if (!fetch_screen_again(*s)) (void)s->socket.send_control(AttachControl{control::Resize{content, size->cols}});
      last = size;
    }
    (void)s->wait(kResizePoll, false);  // a plain sleep: it asks for no refresh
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
