#include "vo/attach/session_switch.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "lib/base/path.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/session/registry.hpp"
#include "vo/attach/handshake.hpp"

namespace vorsa {

namespace {

const WorkspaceGroup* current_group(const std::vector<WorkspaceGroup>& groups, const SessionRecord& current) {
  for (const WorkspaceGroup& g : groups) {
    if (path_equal(g.workspace, current.workspace)) return &g;
  }
  return nullptr;
}

Error no_group() { return Error("current workspace has no sessions", ErrorKind::not_found); }

}  // namespace

std::optional<SessionRecord> walk_group(const std::vector<SessionRecord>& records, const Uuid& current, bool backward,
                                        const std::optional<Uuid>& calling) {
  const size_t len = records.size();
  if (len == 0) return std::nullopt;
  size_t pos = 0;
  for (size_t i = 0; i < len; ++i) {
    if (records[i].id == current) {
      pos = i;
      break;
    }
  }
  for (size_t step = 1; step <= len; ++step) {
    const size_t at = backward ? (pos + len - step) % len : (pos + step) % len;
    const SessionRecord& candidate = records[at];
    if (candidate.id == current) continue;
    if (check_attach_target(candidate, calling)) return candidate;
  }
  return std::nullopt;
}

Result<SessionRecord> pick_switch_target(const std::vector<WorkspaceGroup>& groups, const SessionRecord& current,
                                         const std::optional<Uuid>& previous, SwitchKind kind, uint64_t number,
                                         const std::optional<Uuid>& calling) {
  switch (kind) {
    case SwitchKind::next:
    case SwitchKind::previous: {
      const WorkspaceGroup* group = current_group(groups, current);
      if (!group) return no_group();
      auto found = walk_group(group->records, current.id, kind == SwitchKind::previous, calling);
      if (!found) return Error("no other running session in this workspace", ErrorKind::not_found);
      return std::move(*found);
    }
    case SwitchKind::next_all:
    case SwitchKind::previous_all: {
      std::vector<SessionRecord> all;
      for (const WorkspaceGroup& g : groups) all.insert(all.end(), g.records.begin(), g.records.end());
      auto found = walk_group(all, current.id, kind == SwitchKind::previous_all, calling);
      if (!found) return Error("no other running session", ErrorKind::not_found);
      return std::move(*found);
    }
    case SwitchKind::number: {
      const WorkspaceGroup* group = current_group(groups, current);
      if (!group) return no_group();
      if (number == 0 || number - 1 >= group->records.size()) {
        return Error(cat("no session ", number, " here: this workspace has ", group->records.size(), " session(s)"),
                     ErrorKind::not_found);
      }
      return group->records[number - 1];
    }
    case SwitchKind::last: {
      if (!previous) return Error("no previous session", ErrorKind::not_found);
      for (const WorkspaceGroup& g : groups) {
        for (const SessionRecord& r : g.records) {
          if (r.id == *previous) return r;
        }
      }
      return Error("previous session is gone", ErrorKind::not_found);
    }
  }
  return Error("unknown switch", ErrorKind::invalid_input);
}

namespace {

// Opens a stream to `target` at the terminal's size, points the writing
// side at it, publishes it for the frame loop and detaches the stream it
// replaces, whose end makes the frame loop take the new one over.
Status open_and_publish(AttachShared& s, const SessionRecord& target, std::optional<uint64_t> history_bytes,
                        bool want_screen) VORSA_REQUIRES(s.switch_mu) {
  // From here on the frame loop waits for this stream if the old one ends
  // meanwhile.
  s.begin_switch();
  const ScopeExit end([&s] { s.end_switch(); });

  std::optional<WindowSize> size;
  if (const TermGeom geom = s.geometry.get(); geom.rows != 0) size = WindowSize{content_rows(geom.rows), geom.cols};
  Established fresh = TRY(establish(target, history_bytes, want_screen, size));
  // An attach that ended meanwhile takes nothing over; the new stream
  // closes here.
  if (!s.running()) return ok();

  // Nothing fails from here on: keys, resizes and the detach go to the new
  // stream from this exchange on.
  UniqueFd old_writer = s.socket.exchange(std::move(fresh.writer));
  s.publish_switch(SwitchOutcome{target, std::move(fresh.replay), std::move(fresh.stream)});
  s.streamed = target;
  if (old_writer) {
    // The shutdown ends the old stream whether or not the detach got
    // through: its worker sees the client go either way.
    (void)write_json(old_writer.get(), AttachControl{control::Detach{}});
    ::shutdown(old_writer.get(), SHUT_RDWR);
  }
  return ok();
}

}  // namespace

Status perform_switch(AttachShared& s, SwitchKind kind, uint64_t number, const SwitchReplay& replay) {
  MutexLock gate(s.switch_mu);
  const SessionRecord current = s.record.get();
  const std::optional<Uuid> previous = s.previous_session.get();
  const std::vector<SessionRecord> records = TRY(list_records(s.paths));
  const SessionRecord target =
      TRY(pick_switch_target(group_by_workspace(records), current, previous, kind, number, s.calling_session));
  if (target.id == current.id) return ok();
  TRY(check_attach_target(target, s.calling_session));
  TRY(open_and_publish(s, target, replay.history_bytes, replay.want_screen));
  s.previous_session.set(current.id);
  return ok();
}

Status fetch_screen_again(AttachShared& s) {
  MutexLock gate(s.switch_mu);
  if (!s.running()) return ok();
  // The renamed record, when the bar has seen the rename.
  SessionRecord target = s.streamed;
  if (SessionRecord attached = s.record.get(); attached.id == target.id) target = std::move(attached);
  return open_and_publish(s, target, std::nullopt, true);
}

}  // namespace vorsa
