#include "vo/session_list.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "api/start/start_lock.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/display.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/protocol/worker_reach.hpp"
#include "lib/session/registry.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

constexpr size_t kMaxWorkspaceNumberDigits = 7;

struct Look {
  std::string_view glyph;
  std::string_view sgr;
};

Look state_look(std::optional<Phase> listed) {
  switch (listed.value_or(Phase::failed)) {  // broken looks failed
    case Phase::running:
      return {"\u25CF", "32"};
    case Phase::starting:
    case Phase::exiting:
      return {"\u25D0", "33"};
    case Phase::exited:
      return {"\u25CB", "90"};
    case Phase::failed:
      break;
  }
  return {"\u2717", "31"};
}

bool all_ascii_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

// Component order: byte order of each component, a shorter path first when
// one is a prefix of the other.
bool path_less(std::string_view a, std::string_view b) {
  const auto ca = path_components(a);
  const auto cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end(),
                                      [](const PathComponent& x, const PathComponent& y) { return x.text < y.text; });
}

// `text` in the SGR parameters, each as its own sequence, then a reset.
std::string styled(std::string_view text, std::initializer_list<std::string_view> sgr, bool color) {
  if (!color) return std::string(text);
  std::string out;
  for (auto p : sgr) out += cat("\x1b[", p, "m");
  return cat(out, text, "\x1b[0m");
}

// A field of one row of the list.
std::string row_text(std::string_view text) { return visible_controls(text, LineBreaks::shown); }

}  // namespace

std::optional<Phase> listed_phase(const SessionRecord& record) {
  // The worker is asked only for a record of a live phase.
  if (!phase_is_live(record.phase)) return record.phase;
  return listed_phase_given(record, record.worker_alive());
}

std::optional<Phase> listed_phase_given(const SessionRecord& record, bool worker_alive) {
  if (!phase_is_live(record.phase) || worker_alive) return record.phase;
  if (record.phase != Phase::starting) return std::nullopt;
  // A start under way may have no worker yet, or one that has not
  // recorded its pid; once it is over, what it left is judged.
  const std::optional<SessionRecord> now = settled_start(record);
  if (!now) return Phase::starting;
  if (phase_is_live(now->phase) && !now->worker_alive()) return std::nullopt;
  return now->phase;
}

std::string_view listed_state_name(std::optional<Phase> listed) { return listed ? phase_name(*listed) : "broken"; }

void keep_running(std::vector<SessionRecord>& records) {
  std::erase_if(records, [](const SessionRecord& r) { return !phase_is_live(r.phase) || !r.worker_alive(); });
}

std::vector<WorkspaceGroup> group_by_workspace(const std::vector<SessionRecord>& records) {
  std::vector<WorkspaceGroup> groups;
  for (const auto& r : records) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const WorkspaceGroup& g) { return path_equal(g.workspace, r.workspace); });
    if (it == groups.end()) {
      groups.push_back({r.workspace, {r}});
    } else {
      it->records.push_back(r);
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const WorkspaceGroup& a, const WorkspaceGroup& b) {
    return path_less(a.workspace, b.workspace);
  });
  return groups;
}

std::string display_workspace(std::string_view path, const std::optional<std::string>& home) {
  if (home && path_starts_with(path, *home)) {
    const auto all = path_components(path);
    const size_t skip = path_components(*home).size();
    if (all.size() == skip) return "~";
    std::string rest;
    for (size_t i = skip; i < all.size(); ++i) rest += cat(i > skip ? "/" : "", all[i].text);
    return lossy_utf8(cat("~/", rest));
  }
  return lossy_utf8(path);
}

std::string render_session_list(const std::vector<WorkspaceGroup>& groups, const std::optional<std::string>& home,
                                bool color, const ListedPhaseOf& listed_of) {
  if (groups.empty()) return {};
  std::string out;
  for (size_t g = 0; g < groups.size(); ++g) {
    const WorkspaceGroup& group = groups[g];
    if (g > 0) out += "\n";
    const size_t total = group.records.size();
    // Each session's phase is worked out once: the header counts what the
    // rows show.
    std::vector<std::optional<Phase>> listed;
    listed.reserve(total);
    for (const SessionRecord& r : group.records) listed.push_back(listed_of(r));
    const auto running = static_cast<size_t>(std::count(listed.begin(), listed.end(), Phase::running));
    Look look;
    std::string summary;
    if (running == total) {
      look = {"\u25CF", "32"};
      summary = cat("running ", running);
    } else if (running == 0) {
      look = {"\u25CB", "90"};
      summary = cat("stopped ", total);
    } else {
      look = {"\u25D0", "33"};
      summary = cat("running ", running, "/", total);
    }
    // Paths, tags, engines and profiles are others' text, each shown on
    // its one row: a control character in one is seen, not obeyed.
    out += cat(styled(cat("[", g + 1, "]"), {"1", "36"}, color), " ",
               styled(row_text(display_workspace(group.workspace, home)), {"1"}, color), " (",
               styled(cat(look.glyph, " ", summary), {look.sgr}, color), ")\n");

    for (size_t i = 0; i < total; ++i) {
      const SessionRecord& r = group.records[i];
      const std::string engine = r.profile ? cat(r.engine, "/", *r.profile) : r.engine;
      const std::string_view state = listed_state_name(listed[i]);
      const Look state_style = state_look(listed[i]);
      out += cat(styled(i + 1 == total ? "\u2514\u2500\u2500" : "\u251C\u2500\u2500", {"90"}, color), " ",
                 styled(pad_left(std::to_string(i + 1), 2), {"2"}, color), "  ",
                 styled(pad_right(row_text(r.tag), 14), {"1"}, color), " ",
                 styled(pad_right(row_text(engine), 16), {"2"}, color), " ",
                 styled(cat(state_style.glyph, " ", state), {state_style.sgr}, color), "\n");
    }
  }
  out += cat("\n", styled("Attach: vo <workspace#> [session#|tag]", {"2"}, color), "\n",
             styled("e.g. vo 3 2, vo 3 zsp, or vo 3 for its first session", {"2"}, color), "\n");
  return out;
}

Status print_session_list(const Paths& paths, bool running) {
  RegistryScan scan = TRY(scan_records(paths));
  ListedPhaseOf listed_of = listed_phase;
  if (running) {
    keep_running(scan.records);
    // The filter has just found each kept worker alive: the record's phase
    // is the one listed.
    listed_of = [](const SessionRecord& r) { return std::optional<Phase>(r.phase); };
  }
  const bool color = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  TRY(write_out(render_session_list(group_by_workspace(scan.records), home_dir(), color, listed_of)));
  // A registry entry that cannot be read hides nothing else from the list,
  // but the list is not the whole registry: say so, and fail.
  if (scan.failures.empty()) return ok();
  return scan.all_failures();
}

Result<SessionRecord> resolve(const Paths& paths, const TargetArgs& target) {
  if (!target.workspace && !target.tag && target.selector && target.selector->size() <= kMaxWorkspaceNumberDigits &&
      all_ascii_digits(*target.selector)) {
    return resolve_quick_index(paths, TRY(parse_u64(*target.selector)), std::nullopt);
  }
  return resolve_record(paths, target.selector, target.workspace, target.tag);
}

Result<SessionRecord> resolve_quick_index(const Paths& paths, std::uint64_t workspace_index,
                                          const std::optional<std::string>& session) {
  // The numbering of the list as `vo list` shows it: unreadable entries
  // are left out there too.
  RegistryScan scan = TRY(scan_records(paths));
  const std::vector<WorkspaceGroup> groups = group_by_workspace(scan.records);
  if (groups.empty()) return Error("no sessions found (see `vo start`)", ErrorKind::not_found);
  if (workspace_index == 0 || workspace_index > groups.size()) {
    return Error(cat("workspace index ", workspace_index, " out of range: ", groups.size(),
                     " workspace(s) found (see `vo list`)"),
                 ErrorKind::not_found);
  }
  const WorkspaceGroup& group = groups[workspace_index - 1];
  const std::string shown = lossy_utf8(group.workspace);
  if (group.records.empty()) return Error(cat("workspace ", shown, " has no sessions"), ErrorKind::not_found);
  if (!session) return group.records.front();

  if (all_ascii_digits(*session)) {
    // A number too large for the machine word counts as 0: out of range.
    const std::uint64_t i = parse_u64(*session).value_or(0);
    if (i == 0 || i > group.records.size()) {
      return Error(
          cat("session index ", i, " out of range: workspace ", shown, " has ", group.records.size(), " session(s)"),
          ErrorKind::not_found);
    }
    return group.records[i - 1];
  }
  for (const auto& r : group.records) {
    if (r.tag == *session) return r;
  }
  return Error(cat("no session tagged ", quoted(*session), " in workspace ", shown), ErrorKind::not_found);
}

Status check_attach_target(const SessionRecord& record, const std::optional<Uuid>& calling) {
  if (calling && *calling == record.id) {
    return Error(cat("cannot attach to session ", quoted(record.tag),
                     " from inside it: output would loop back as input (session ", record.id.to_string(), ")"));
  }
  return check_worker_reachable(record);
}

}  // namespace vorsa
