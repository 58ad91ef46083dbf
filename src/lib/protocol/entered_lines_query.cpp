/*
 * Asks the live worker for the entered lines and falls back to the file in the state directory
 * when connecting or the exchange fails.
 */
#include "lib/protocol/entered_lines_query.hpp"

#include "lib/protocol/control_client.hpp"

namespace vorsa {

Result<std::optional<EnteredLines>> read_entered_lines(const Paths& paths, const SessionRecord& record,
                                                       std::chrono::milliseconds timeout, bool* answered) {
  // Set before the first return, so that every path leaves it defined.
  if (answered != nullptr) *answered = false;
  if (!engine_keeps_entered_lines(record.engine)) return std::optional<EnteredLines>();
  // Applies to the connect and to each read and write separately, so the whole call can outlast
  // `timeout`.
  const ControlTimeouts timeouts{timeout, timeout};
  if (auto fd = connect_path(record.socket_path, timeouts)) {
    auto answer = exchange(fd->get(), record.id, op::EnteredLines{}, std::nullopt, "worker closed connection");
    if (answer) {
      if (answered != nullptr) *answered = true;
      return std::move(answer->lines);
    }
  }
  // No answer: what the worker wrote last tells.
  return read_entered_lines_file(entered_lines_path(paths.state_session(record.id)));
}

}  // namespace vorsa
