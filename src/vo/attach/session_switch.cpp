#include "vo/attach/session_switch.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "lib/base/path.hpp"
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

Status perform_switch(AttachShared& s, SwitchKind kind, uint64_t number, const SwitchReplay& replay) {
  const SessionRecord current = s.record.get();
  const std::optional<Uuid> previous = s.previous_session.get();
  const std::vector<SessionRecord> records = TRY(list_records(s.paths));
  const SessionRecord target =
      TRY(pick_switch_target(group_by_workspace(records), current, previous, kind, number, s.calling_session));
  if (target.id == current.id) return ok();
  TRY(check_attach_target(target, s.calling_session));

  // From here on the frame loop waits for this switch if the old stream
  // ends meanwhile.
  s.begin_switch();
  struct EndSwitch {
    AttachShared& s;
    ~EndSwitch() { s.end_switch(); }
  } end{s};

  std::optional<WindowSize> size;
  if (const TermGeom geom = s.geometry.get(); geom.rows != 0) size = WindowSize{content_rows(geom.rows), geom.cols};
  Established fresh = TRY(establish(target, replay.history_bytes, replay.want_screen, size));

  // Nothing fails from here on: keys, resizes and the detach go to the new
  // session from this exchange on.
  UniqueFd old_writer = s.socket.exchange(std::move(fresh.writer));
  s.publish_switch(SwitchOutcome{target, std::move(fresh.replay), std::move(fresh.stream)});
  s.previous_session.set(current.id);
  if (old_writer) {
    (void)write_json(old_writer.get(), AttachControl{control::Detach{}});
    ::shutdown(old_writer.get(), SHUT_RDWR);
  }
  return ok();
}

}  // namespace vorsa
