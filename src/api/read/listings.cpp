/*
 * Produces the engine, profile and session listings as JSON, with the engines also available as
 * typed rows. Engine rows and the member added to each session go through field tables, which tie
 * a JSON key to a struct member; profiles are converted by their own function. Every call reads
 * the configuration or the records anew, and one failing item fails the whole listing.
 */
#include "api/read/listings.hpp"

#include "lib/base/json.hpp"
#include "lib/config/config.hpp"
#include "lib/config/executable.hpp"
#include "lib/config/profile_json.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/registry.hpp"

namespace vorsa {

namespace {

using json::field;

// These strings are the keys that readers of the JSON see; renaming a struct member leaves them
// unchanged as long as the string stays.
constexpr json::Field<EngineRow> kEngineRowFields[] = {
    field<&EngineRow::name>("name"),
    field<&EngineRow::available>("available"),
    field<&EngineRow::command>("command"),
    field<&EngineRow::env_unset>("env_unset"),
    field<&EngineRow::env_unset_count>("env_unset_count"),
};
constexpr json::Record kEngineRow("struct EngineRow", kEngineRowFields, json::Unknown::skip);

// A row of the snapshot: the record's members, then whether its worker is
// alive.
struct ListedSession {
  SessionRecord record;
  bool worker_alive = false;
};
// Holds only the member added to a record; the record's own members are written by
// write_session_record_members.
constexpr json::Field<ListedSession> kListedAddedFields[] = {field<&ListedSession::worker_alive>("worker_alive")};
constexpr json::Record kListedAdded("struct ListedSession", kListedAddedFields, json::Unknown::skip);

// Writes the record as given, without filtering it: the caller must pass one that has been through
// public_session_record. Both writers fill the same object, so the added member sits beside the
// record's own and not in a nested object. The copy into nlohmann::json at the end sorts the keys
// by name.
Result<nlohmann::json> listed_json(const ListedSession& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  TRY(write_session_record_members(out, row.record));
  kListedAdded.write_members(out, row);
  return nlohmann::json(out);
}

}  // namespace

Result<std::vector<EngineRow>> engine_rows(const Paths& paths) {
  Config config = TRY(Config::load(paths));
  std::vector<EngineRow> rows;
  for (const auto& [name, engine] : config.engines) {
    EngineRow row;
    row.name = name;
    // The empty test guards front(), which is undefined on an empty command; such an engine is
    // listed as not available.
    row.available = !engine.command.empty() && executable_available(engine.command.front());
    row.command = engine.command;
    row.env_unset = engine.resolved_env_unset(name);
    // Taken from the row's own list, so the count and the list cannot differ.
    row.env_unset_count = row.env_unset.size();
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<nlohmann::json> engines_json(const Paths& paths) {
  nlohmann::json rows = nlohmann::json::array();
  for (const EngineRow& row : TRY(engine_rows(paths))) rows.push_back(kEngineRow.write<nlohmann::json>(row));
  return rows;
}

Result<nlohmann::json> profiles_json(const Paths& paths) {
  Config config = TRY(Config::load(paths));
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, profile] : config.profiles) {
    // Has to precede profile_to_json, which would otherwise write the unfiltered environment. Only
    // the loaded copy changes.
    profile.env = public_env_filter(profile.env);
    out[name] = TRY(profile_to_json(profile));
  }
  return out;
}

// With `live_only` false finished sessions are listed too, and their workers are still asked for
// worker_alive.
Result<nlohmann::json> snapshot_json(const Paths& paths, bool live_only) {
  std::vector<SessionRecord> records = TRY(list_records(paths));
  nlohmann::json out = nlohmann::json::array();
  for (const SessionRecord& record : records) {
    // A finished phase is dropped without asking the worker.
    if (live_only && (!phase_is_live(record.phase) || !record.worker_alive())) continue;
    // Asked again: a worker that ended since the filter shows as not alive.
    out.push_back(TRY(listed_json({public_session_record(record), record.worker_alive()})));
  }
  return out;
}

}  // namespace vorsa
