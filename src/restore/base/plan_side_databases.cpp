/*
 * Creates, opens and queries the SQLite plan database and turns the plan's enums into names. The
 * database has to be opened and its tables created before a decision revision can be inserted or
 * read. That revision ties the row choices to the structural check: a check result is looked up by
 * revision, so one recorded under another revision is not found. The name tables are indexed by
 * enum value and must keep the order of the enums.
 */
#include "restore/base/plan_side_databases.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <array>

#include "core/file_system.h"
#include "core/uuid.h"
#include "db/query.h"

namespace qm::restore {

// Without O_EXCL or O_TRUNC an existing file is accepted with its content and mode unchanged; 0600
// applies only to a file created here. O_NOFOLLOW guards the last path component only. The
// descriptor is not handed on, since SQLite opens the file again by path.
void create_private_plan_file(const std::filesystem::path& path) {
  UniqueFd made;
  if (auto ec = posix_file_system().open(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600, made)) {
    throw map_io_error(ec);
  }
}

void set_stage_database_writes(sql::Connection& conn) { conn.exec(kStageDatabaseWrites); }

sql::Connection open_event_plan_database(const std::filesystem::path& path) {
  // Creating the file first fixes its mode at 0600, where SQLite would apply its own default
  // permissions. SQLite then takes the empty file as a new database.
  create_private_plan_file(path);
  // Without SQLite's own mutex: one borrower at a time, handed over through the task registry's lock.
  sql::Connection plan = sql::Connection::open(
      path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
  // Set before any transaction starts, because SQLite does not change the journal mode inside one.
  // Both settings belong to this connection, so another connection to the file needs them again.
  set_stage_database_writes(plan);
  return plan;
}

void create_event_plan_tables(sql::Connection& plan) {
  // The range 0 to 4 mirrors EventMatchKind, so a new kind needs a wider CHECK. A null choice
  // passes its CHECK, because IN yields null there, and so can stand for an undecided row. There
  // is no IF NOT EXISTS: a second call on the same database fails.
  plan.exec(
      "CREATE TABLE event_matches(source_id TEXT PRIMARY KEY, kind INTEGER NOT NULL CHECK(kind BETWEEN 0 AND 4), "
      "source_digest TEXT NOT NULL, id_target_digest TEXT, clock_target_id TEXT, clock_target_digest TEXT);"
      "CREATE TABLE row_matches(entry_id INTEGER PRIMARY KEY, table_name TEXT NOT NULL, row_key BLOB NOT NULL, "
      "policy TEXT NOT NULL, source_digest TEXT, target_digest TEXT, source_full_digest TEXT, "
      "target_full_digest TEXT, choice TEXT CHECK(choice IN ('source','target')), UNIQUE(table_name,row_key));"
      "CREATE INDEX row_matches_page ON row_matches(table_name,entry_id);"
      "CREATE TABLE row_decision_state(id INTEGER PRIMARY KEY CHECK(id=1), revision TEXT NOT NULL);"
      "CREATE TABLE row_structure_state(revision TEXT PRIMARY KEY, selected_source_rows INTEGER NOT NULL, "
      "issues INTEGER NOT NULL);"
      "CREATE TABLE row_structure_issues(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, table_name TEXT NOT NULL, "
      "entry_id INTEGER, related_table TEXT);");
}

void create_backup_review_table(sql::Connection& plan) {
  // The key is the pair, so one id may appear under several kinds.
  plan.exec("CREATE TABLE backup_review(kind TEXT NOT NULL, id TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY(kind,id));");
}

std::string insert_row_decision_revision(sql::Connection& plan) {
  std::string revision = new_uuid_v4();
  // The id is fixed at 1, so a second insert violates the primary key; a later revision has to
  // update this row instead.
  sql::Statement stmt = plan.prepare("INSERT INTO row_decision_state VALUES (1,?1)");
  stmt.bind(1, revision);
  stmt.run();
  return revision;
}

std::string query_row_decision_revision(sql::Connection& plan) {
  sql::CachedStatement st = db::prepare_cached_statement(plan, "SELECT revision FROM row_decision_state WHERE id=1");
  return db::query_row(*st, {}, [](const db::Row& row) { return row.text(0); });
}

std::optional<RowStructureState> query_row_structure_state(sql::Connection& plan, std::string_view revision) {
  sql::CachedStatement st =
      db::prepare_cached_statement(plan, "SELECT selected_source_rows,issues FROM row_structure_state WHERE revision=?1");
  return db::query_row_optional(*st, {revision}, [](const db::Row& row) {
    return RowStructureState{row.count(0), row.count(1)};
  });
}

std::optional<std::int64_t> query_row_match_entry_id(sql::Connection& plan, std::string_view table,
                                                     std::span<const std::uint8_t> row_key) {
  // UNIQUE(table_name,row_key) allows at most one match and supplies the index for this lookup.
  // The key must match byte for byte.
  sql::CachedStatement st =
      db::prepare_cached_statement(plan, "SELECT entry_id FROM row_matches WHERE table_name=?1 AND row_key=?2");
  return db::query_row_optional(*st, {table, row_key}, [](const db::Row& row) { return row.integer(0); });
}

// Conflicts are decided before Existing. With source id "a" and digest "d1", a live "a" of digest
// "d1" and a clock stamp held by "b", the answer is ClockConflict although the event itself is
// already there.
EventMatchKind decide_event_match_kind(std::string_view source_id, std::string_view source_digest,
                                       const std::optional<std::string>& id_target_digest,
                                       const std::optional<std::string>& clock_target_id) {
  const bool id_differs = id_target_digest.has_value() && *id_target_digest != source_digest;
  // A stamp held by the live event of the same id is no conflict, since that is the event itself.
  const bool stamp_taken = clock_target_id.has_value() && *clock_target_id != source_id;
  if (id_differs) return stamp_taken ? EventMatchKind::IdAndClockConflict : EventMatchKind::IdConflict;
  if (stamp_taken) return EventMatchKind::ClockConflict;
  return id_target_digest ? EventMatchKind::Existing : EventMatchKind::New;
}

std::string_view row_policy_name(RowPolicy policy) {
  // Position is the enum value, for example PluginData = 2 gives "plugin-data". A value above 16
  // would read past the end, so a new policy needs its name added here.
  static constexpr std::array<std::string_view, 17> kNames = {
      "domain-state",     "conversation-state",        "plugin-data",      "legacy-data",
      "review-settings",  "virtual-bindings",          "roaming-preferences", "reseal-credential",
      "translate-roaming-secret", "preserve-device",   "recover-reading",  "review-runtime-history",
      "rebuild",          "schema",                    "event-identity",   "plugin-journal",
      "blob-files"};
  return kNames[static_cast<std::size_t>(policy)];
}

bool is_applicable_row_policy(RowPolicy policy) {
  switch (policy) {
    case RowPolicy::DomainState:
    case RowPolicy::ConversationState:
    case RowPolicy::LegacyData:
    case RowPolicy::ReviewSettings:
    case RowPolicy::VirtualBindings:
    case RowPolicy::RoamingPreferences:
      return true;
    // A policy not listed takes no user choice. PluginData, for one, is compared row by row yet
    // ends here.
    default:
      return false;
  }
}

bool row_policy_compares_rows(RowPolicy policy) {
  switch (policy) {
    case RowPolicy::Rebuild:
    case RowPolicy::Schema:
    case RowPolicy::EventIdentity:
    case RowPolicy::PluginJournal:
      return false;
    // The default is the reverse of is_applicable_row_policy: a policy added to the enum is
    // compared until it is listed above.
    default:
      return true;
  }
}

std::string_view file_policy_name(FilePolicy policy) {
  // Indexed by enum value; the third name belongs to FilePolicy::Preserve, whose spelling differs.
  static constexpr std::string_view kNames[] = {"blob", "programTree", "preserveCredentialKey"};
  return kNames[static_cast<std::size_t>(policy)];
}

std::string_view file_match_kind_name(FileMatchKind kind) {
  static constexpr std::string_view kNames[] = {"sourceOnly", "targetOnly", "same", "different", "unavailable"};
  return kNames[static_cast<std::size_t>(kind)];
}

// No path is refused: whatever matches neither test is ProgramTree. The key file must match
// exactly, so "plugins/x/secret.key" is ProgramTree, as is "blobs" without its slash.
FilePolicy file_policy_of_path(std::string_view path) {
  if (path.starts_with("blobs/")) return FilePolicy::Blob;
  if (path == "secret.key") return FilePolicy::Preserve;
  return FilePolicy::ProgramTree;
}

}  // namespace qm::restore
