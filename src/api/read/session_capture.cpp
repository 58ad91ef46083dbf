/*
 * Answers a capture request from the session's worker, and turns to files on disk only when that
 * exchange fails. The exchange's error is handed to the fallback, which returns it where no file
 * may stand in for the worker. Otherwise the caller gets a file's bytes, or the reason they could
 * not be had.
 */
#include "api/read/session_capture.hpp"

#include <fcntl.h>

#include "lib/history/history_recovery.hpp"
#include "lib/protocol/live_capture.hpp"
#include "lib/protocol/worker_reach.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

namespace {

// O_NOFOLLOW refuses a symbolic link as the path's last component.
Result<std::string> read_screen_txt(const std::string& path) {
  return read_regular_file(path, kMaxPersistedTailBytes, O_NOFOLLOW);
}

// What the worker left behind once it cannot be asked.
Result<std::string> persisted_capture(const Paths& paths, const SessionRecord& record, const CaptureRequest& request,
                                      Error exchange_error) {
  if (request.screen && request.plain) {
    auto text = read_screen_txt(paths.screen_txt(record.id));
    if (text) return std::move(*text);
    // TRY returns here with the reason the worker is unreachable; the read's own error is reported
    // only when this check passes.
    TRY(check_worker_reachable(record));
    return std::move(text).error().context("worker unavailable and persisted screen.txt cannot be read");
  }
  if (request.screen) {
    // The escape-sequence form of a screen is never stored.
    TRY(check_worker_reachable(record));
    return std::move(exchange_error).context("worker unavailable");
  }
  // Both must hold: a record still in a live phase whose worker has died is answered from its
  // history.
  if (phase_is_live(record.phase) && record.worker_alive()) {
    return std::move(exchange_error)
        .context(
            "capture RPC failed while the worker process is still alive; refusing to return potentially stale "
            "persisted history");
  }
  auto tail = read_persisted_history_tail(record.history_path, request.bytes);
  if (tail) return std::move(*tail);
  TRY(check_worker_reachable(record));
  return std::move(tail).error().context("worker unavailable and persisted history cannot be read");
}

}  // namespace

Result<std::string> capture_session(const Paths& paths, const SessionRecord& record, const CaptureRequest& request) {
  auto captured = request.screen ? live_capture(record, op::CaptureScreen{request.plain})
                                 : live_capture(record, op::Capture{request.bytes});
  if (captured) return captured;
  return persisted_capture(paths, record, request, std::move(captured).error());
}

}  // namespace vorsa
