// The migration table and its runner on real SQLite databases: the complete schema of a fresh run, the
// statements stored word for word, determinism of the schema text, the failure paths (a migration that
// fails rolls back whole), the data that individual migrations carry over, and the triggers they leave.

#include "db/schema.h"

#include <sqlite3.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/sqlite.h"
#include "assistant/context_source_clock.h"
#include "db/sql_functions.h"
#include "support/test_support.h"

namespace qm::db {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

// With the default path every call yields its own empty database, because an SQLite ":memory:"
// database belongs to the one connection that opened it and disappears with it. Tests can
// therefore migrate to any version without disturbing each other; a second connection to the same
// data needs a file path.
sql::Connection open_connection(const std::string& path = ":memory:") {
  sql::Connection conn = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Foreign key enforcement is off by default in SQLite, is a setting of the connection and not of
  // the file, and cannot be switched inside a transaction, so it is set here before a migration
  // opens one.
  conn.exec("PRAGMA foreign_keys = ON;");
  // SQL functions registered with SQLite live on the connection too. They are registered on each
  // open, before any migration runs, so that whatever the migrations or their triggers call can
  // already be resolved.
  register_sql_functions(conn);
  return conn;
}

// The target is inclusive: migrated_to(24) leaves versions 1 to 24 applied. Tests of a single
// migration N stop at N-1, insert rows in the shape of that time, and then run on to N. The empty
// default seams are enough as long as the event log holds nothing a migration has to replay.
sql::Connection migrated_to(std::int64_t target, const MigrationSeams& seams = {}) {
  sql::Connection conn = open_connection();
  run_schema_migrations(conn, target, seams);
  return conn;
}

// Reads the first column of the first row as an integer. The check is EXPECT and not ASSERT
// because googletest's fatal assertions only compile in functions that return void; the query text
// is attached so a failure names its statement.
std::int64_t scalar(sql::Connection& conn, std::string_view query) {
  sql::Statement st = conn.prepare(query);
  EXPECT_TRUE(st.step()) << query;
  return st.column_int64(0);
}

std::string text(sql::Connection& conn, std::string_view query) {
  sql::Statement st = conn.prepare(query);
  if (!st.step() || st.is_null(0)) return "<none>";
  // The copy is needed: SQLite owns the column's buffer and releases it with the statement, which
  // ends when this function returns.
  return std::string(st.column_text(0));
}

// Unlike text(), a NULL keeps its place as "<null>", so the size of the result is always the
// number of rows. Callers add ORDER BY, since SQL promises no order without it.
std::vector<std::string> texts(sql::Connection& conn, std::string_view query) {
  std::vector<std::string> out;
  sql::Statement st = conn.prepare(query);
  while (st.step()) out.emplace_back(st.is_null(0) ? "<null>" : std::string(st.column_text(0)));
  return out;
}

std::string object_sql(sql::Connection& conn, std::string_view name) {
  sql::Statement st = conn.prepare("SELECT sql FROM sqlite_schema WHERE name = ?1");
  st.bind(1, name);
  if (!st.step() || st.is_null(0)) return "<none>";
  return std::string(st.column_text(0));
}

// Automatic indexes are filtered out because SQLite names them itself for UNIQUE and PRIMARY KEY
// constraints. Other objects SQLite makes stay in, which is why sqlite_sequence is among the
// expected tables.
std::set<std::string> object_names(sql::Connection& conn, std::string_view type) {
  std::set<std::string> out;
  sql::Statement st = conn.prepare("SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_autoindex_%'");
  st.bind(1, type);
  while (st.step()) out.emplace(st.column_text(0));
  return out;
}

// Everything the archive check compares, in its order.
std::string schema_text(sql::Connection& conn) {
  // Sorting by name makes the text independent of the order in which objects were created. The
  // rootpage column is left out on purpose of the comparison: it depends on page allocation and
  // could differ between two databases with equal schemas.
  std::string out;
  sql::Statement st = conn.prepare("SELECT name, type, tbl_name, sql FROM sqlite_schema ORDER BY name");
  while (st.step()) {
    out += fmt::format("{}|{}|{}|{}\n", st.column_text(0), st.column_text(1), st.column_text(2),
                       st.is_null(3) ? "<null>" : std::string(st.column_text(3)));
  }
  return out;
}

// Rows come back in version order, so index i holds version i + 1 as long as the history has no
// gaps.
std::vector<std::pair<std::int64_t, std::string>> history(sql::Connection& conn) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  sql::Statement st = conn.prepare("SELECT version, name FROM schema_migrations ORDER BY version");
  while (st.step()) out.emplace_back(st.column_int64(0), std::string(st.column_text(1)));
  return out;
}

// "name TYPE NOT NULL DEFAULT x PK n" per column of PRAGMA table_xinfo, in column order.
std::vector<std::string> columns(sql::Connection& conn, std::string_view table) {
  std::vector<std::string> out;
  sql::Statement st = conn.prepare(fmt::format("PRAGMA table_xinfo({})", table));
  while (st.step()) {
    std::string col = fmt::format("{} {}", st.column_text(1), st.column_text(2));
    if (st.column_int64(3) != 0) col += " NOT NULL";
    // SQLite reports the default as expression text without the parentheses around it: DEFAULT
    // (strftime(...)) in the statement appears here as "DEFAULT strftime(...)", and a string
    // default keeps its quotes, as in DEFAULT 'user'.
    if (!st.is_null(4)) col += fmt::format(" DEFAULT {}", st.column_text(4));
    // The value is the 1-based position within the key and 0 for columns outside it. A key over
    // (plugin_id, collection, id) therefore gives PK 1, PK 2 and PK 3.
    if (st.column_int64(5) != 0) col += fmt::format(" PK {}", st.column_int64(5));
    out.push_back(std::move(col));
  }
  return out;
}

// ---- the migration table ----------------------------------------------------------------------------

const std::vector<std::string> kMigrationNames = {
    "core_local_first_tables",
    "library_annotation_projections",
    "domain_events_blob_registry_outbox",
    "annotations_fts_index",
    "memories_projection",
    "ai_chat_projections",
    "ai_message_error",
    "domain_events_origin",
    "vocabulary_reading_time_projections",
    "plugin_documents",
    "shelf_event_vocabulary",
    "sync_profile_and_cursors",
    "booktext_blobs_are_derivable",
    "sync_bookkeeping_account",
    "synced_preferences",
    "book_aliases",
    "chapter_digests",
    "chapter_digest_relations",
    "requeue_rejected_blobs",
    "book_narrativity",
    "chapter_digest_flavor",
    "ai_messages_seq_not_unique",
    "sync_profile_projections_stale",
    "book_cover_projection",
    "books_drop_cover_cache",
    "sync_verification_checkpoints_pending_time",
    "reading_sessions",
    "reading_session_position_at",
    "annotations_fts_by_rowid",
    "annotation_keyset_indexes",
    "book_removal_cleanup",
    "plugin_document_revisions",
    "profile_entity_projections",
    "identity_consolidation_checkpoint",
    "context_bundle_versions",
    "context_bundle_source_clock",
    "context_bundle_blob_source_clock",
    "onboarding_receipts",
    "identity_consolidation_work",
    "identity_work_frontier",
    "plugin_update_journal",
    "restored_credential_publications",
    "annotation_source_range",
    "digest_content_version",
    "interrupted_import_cleanup",
    "atomic_receipts",
    "durable_jobs",
    "capability_changes",
    "capability_change_book_routes",
    "capability_change_credential_presence",
    "credential_publication_sources",
    "book_spoiler_policy",
    "furthest_reading_progress",
};

// kMigrationNames is indexed by version minus one, so a new migration needs its name appended
// there in the same place. The literal 53 in the tests below has to move along with it.
TEST(SchemaMigrationTable, ListsTheFiftyThreeMigrationsInVersionOrder) {
  const auto list = schema_migration_list();
  // Fatal, because the loop below indexes by position and its messages would be misleading once
  // the list and the latest version disagree.
  ASSERT_EQ(list.size(), static_cast<size_t>(kLatestSchemaVersion));
  for (size_t i = 0; i < list.size(); ++i) {
    // Requires versions to run 1, 2, 3 and so on by position, which rules out gaps, duplicates and
    // a migration inserted out of order.
    EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(list[i].name, kMigrationNames[i]) << "version " << i + 1;
  }
  // Only these six have a post-step; 36 and 37 have no SQL of their own.
  std::vector<std::int64_t> with_post_step;
  for (const Migration& m : list) {
    if (m.post_step) with_post_step.push_back(m.version);
    // An equivalence, checked in both directions: 36 and 37 must have empty SQL and each other
    // migration must have some. A migration added with a forgotten statement fails here.
    EXPECT_EQ(m.sql.empty(), m.version == 36 || m.version == 37) << "version " << m.version;
  }
  EXPECT_EQ(with_post_step, (std::vector<std::int64_t>{33, 35, 36, 37, 38, 53}));
}

// ---- a fresh run ------------------------------------------------------------------------------------

TEST(SchemaMigrations, FreshDatabaseRecordsEveryMigration) {
  // No seams are passed. The event log of a fresh database is empty, so the migrations with a
  // replay find nothing to replay and pass without one.
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  const auto rows = history(conn);
  ASSERT_EQ(rows.size(), 53u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], std::make_pair(static_cast<std::int64_t>(i + 1), kMigrationNames[i]));
  }
  EXPECT_EQ(current_schema_version(conn), 53);
  // GLOB has to match the whole value, so this accepts only the fixed shape with milliseconds and
  // a trailing Z, such as 2024-01-02T03:04:05.678Z. A count of 53 says that each row has it; a
  // value with whole seconds only would lower the count.
  EXPECT_EQ(scalar(conn,
                   "SELECT count(*) FROM schema_migrations WHERE applied_at GLOB "
                   "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"),
            53);
  // The last migration must have been committed and not merely executed, otherwise the caller
  // would inherit an open transaction.
  EXPECT_FALSE(conn.in_transaction());
}

// The pause at 24 matters because migration 25 drops cover_url and cover_checked. Only at 24 do
// the old cover data and the new cover_status and cover_blob_key columns exist together, which is
// the state run_legacy_cover_move works on.
TEST(SchemaMigrations, TwoStagesStopAtTwentyFourThenAddTheRest) {
  sql::Connection conn = migrated_to(24);
  EXPECT_EQ(history(conn).size(), 24u);
  EXPECT_EQ(current_schema_version(conn), 24);
  // At 24 books has both the legacy cover columns and the new ones.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM pragma_table_info('books') WHERE name IN "
                         "('cover_url', 'cover_checked', 'cover_status', 'cover_blob_key')"),
            4);
  // The second stage starts from the recorded history, so it begins at 25 and does not repeat the
  // first 24.
  run_schema_migrations(conn, kNoSchemaVersionLimit, {});
  const auto rows = history(conn);
  ASSERT_EQ(rows.size(), 53u);
  // Index 24 is the twenty-fifth row: the second stage continued without a gap.
  EXPECT_EQ(rows[24].first, 25);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM pragma_table_info('books') WHERE name IN ('cover_url', 'cover_checked')"),
            0);
}

// The annotations_fts_* names are the shadow tables FTS5 creates for its virtual table, and SQLite
// adds sqlite_sequence once a table uses AUTOINCREMENT. The table blobs is present after the
// migrations alone; run_inline_blob_move removes it later, and its test takes this set minus that
// name.
const std::set<std::string> kFinalTables = {
    // Every table the row policies of a restore name, without SQLite's statistics tables (which only
    // ANALYZE creates).
    "annotations", "book_aliases", "books", "chapter_digests", "collections", "context_bundle_items",
    "context_bundles", "entities", "entity_aliases", "entity_redirects", "memories", "onboarding_receipts",
    "reading_time_daily", "reading_time_hourly", "reading_time_totals", "user_profile", "ai_conversations",
    "ai_messages", "plugin_documents", "vocabulary_entries", "app_kv", "synced_preferences", "atomic_receipts",
    "blob_sync_state", "book_import_cleanup", "capability_change_cursors", "capability_change_state",
    "capability_changes", "durable_jobs", "event_sync_state", "local_device", "restored_credential_publications",
    "sync_cursors", "sync_profile", "reading_sessions_pending", "identity_consolidation_pages",
    "identity_consolidation_work", "annotations_fts", "annotations_fts_config", "annotations_fts_content",
    "annotations_fts_data", "annotations_fts_docsize", "annotations_fts_idx", "blobs", "book_removal_cleanup",
    "context_bundle_source_clock", "identity_consolidation_checkpoint", "plugin_document_generations",
    "projection_checkpoints", "sqlite_sequence", "schema_migrations", "domain_events", "plugin_update_journal",
    "blob_objects",
};

// The sets are compared for equality, so a table left behind by a migration, such as a renamed old
// copy, fails just like a missing one.
TEST(SchemaMigrations, FreshDatabaseHoldsExactlyTheFinalTables) {
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  EXPECT_EQ(object_names(conn, "table"), kFinalTables);
  EXPECT_EQ(object_names(conn, "view"), std::set<std::string>{});
}

TEST(SchemaMigrations, FreshDatabaseHoldsEveryIndexOnItsTable) {
  // Pairs of index and table name. Checking the table as well catches an index that survived under
  // its name but was created on another table, for example after a table was rebuilt.
  const std::set<std::pair<std::string, std::string>> expected = {
      {"ix_books_collection", "books"},
      {"ix_annotations_book_type", "annotations"},
      {"ix_domain_events_hlc", "domain_events"},
      {"ix_domain_events_type", "domain_events"},
      {"ix_domain_events_aggregate", "domain_events"},
      {"ix_event_sync_state_push", "event_sync_state"},
      {"ix_blob_objects_kind", "blob_objects"},
      {"ix_blob_objects_sha256", "blob_objects"},
      {"ix_blob_sync_state_push", "blob_sync_state"},
      {"ix_memories_scope_status", "memories"},
      {"ix_vocabulary_added", "vocabulary_entries"},
      {"ix_plugin_documents_book", "plugin_documents"},
      {"ix_plugin_documents_updated", "plugin_documents"},
      {"ix_book_aliases_keep", "book_aliases"},
      {"ix_ai_messages_conversation", "ai_messages"},
      {"ix_event_sync_state_unverified", "event_sync_state"},
      {"ix_blob_sync_state_unverified", "blob_sync_state"},
      {"ix_annotations_page", "annotations"},
      {"ix_annotations_book_page", "annotations"},
      {"ix_annotations_kind_page", "annotations"},
      {"ix_annotations_book_kind_page", "annotations"},
      {"ix_plugin_documents_page", "plugin_documents"},
      {"ix_plugin_documents_book_page", "plugin_documents"},
      {"ix_entities_kind_name", "entities"},
      {"ix_entity_aliases_name", "entity_aliases"},
      {"ix_entity_redirects_keep", "entity_redirects"},
      {"ix_context_bundles_history", "context_bundles"},
      {"capability_changes_book", "capability_changes"},
      {"capability_changes_plugin", "capability_changes"},
      {"capability_change_cursors_owner", "capability_change_cursors"},
  };
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  std::set<std::pair<std::string, std::string>> actual;
  sql::Statement st = conn.prepare(
      "SELECT name, tbl_name FROM sqlite_schema WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'");
  while (st.step()) actual.emplace(st.column_text(0), st.column_text(1));
  // Equality again, so an index that a table rebuild dropped without recreating it shows up here,
  // and so does one that should have been removed.
  EXPECT_EQ(actual, expected);
  // The unique ones.
  EXPECT_THAT(object_sql(conn, "ix_domain_events_hlc"), ::testing::StartsWith("CREATE UNIQUE INDEX"));
  // The prefix "CREATE INDEX" excludes "CREATE UNIQUE INDEX". Two messages of one conversation may
  // thus share a seq, while the event index above must stay unique.
  EXPECT_THAT(object_sql(conn, "ix_ai_messages_conversation"), ::testing::StartsWith("CREATE INDEX"));
}

TEST(SchemaMigrations, FreshDatabaseHoldsEveryTriggerOnItsTable) {
  // These 24 triggers are written out; the loop below adds the context_source ones by their naming
  // pattern.
  std::set<std::pair<std::string, std::string>> expected = {
      {"trg_annotations_fts_insert", "annotations"},
      {"trg_annotations_fts_update", "annotations"},
      {"trg_annotations_fts_delete", "annotations"},
      {"trg_book_removal_cleanup_delete", "books"},
      {"trg_book_removal_cleanup_restore", "books"},
      {"plugin_documents_insert_revision", "plugin_documents"},
      {"plugin_documents_update_revision", "plugin_documents"},
      {"plugin_documents_delete_revision", "plugin_documents"},
      {"trg_import_cleanup_committed", "books"},
      {"capability_change_event_delete", "domain_events"},
      {"capability_change_event_insert", "domain_events"},
      {"capability_change_document_insert", "plugin_documents"},
      {"capability_change_document_update", "plugin_documents"},
      {"capability_change_document_delete", "plugin_documents"},
      {"capability_change_setting_insert", "app_kv"},
      {"capability_change_setting_update", "app_kv"},
      {"capability_change_setting_delete", "app_kv"},
      {"capability_change_book_setting_insert", "app_kv"},
      {"capability_change_book_setting_update", "app_kv"},
      {"capability_change_book_setting_delete", "app_kv"},
      {"capability_change_ai_secret_insert", "app_kv"},
      {"capability_change_ai_secret_update", "app_kv"},
      {"capability_change_ai_secret_delete", "app_kv"},
      {"capability_change_retention", "capability_changes"},
  };
  // Fifteen tables with three operations each give 45 triggers. The operation is upper case in the
  // trigger name, and the comparison is case sensitive.
  for (std::string_view table :
       {"user_profile", "entities", "entity_aliases", "entity_redirects", "memories", "books", "annotations",
        "chapter_digests", "ai_conversations", "ai_messages", "app_kv", "plugin_documents",
        "plugin_document_generations", "synced_preferences", "blob_objects"}) {
    for (std::string_view op : {"INSERT", "UPDATE", "DELETE"}) {
      expected.emplace(fmt::format("context_source_{}_{}", table, op), std::string(table));
    }
  }
  // 24 written out plus 45 generated make 69. The check guards the expectation itself: a name
  // listed twice would collapse in the set and otherwise go unnoticed.
  ASSERT_EQ(expected.size(), 69u);
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  std::set<std::pair<std::string, std::string>> actual;
  sql::Statement st = conn.prepare("SELECT name, tbl_name FROM sqlite_schema WHERE type = 'trigger'");
  while (st.step()) actual.emplace(st.column_text(0), st.column_text(1));
  EXPECT_EQ(actual, expected);
}

// The set comparison above says nothing about order. Here the rowid of sqlite_schema shows the
// order of creation: the tables in the order context_source_tables() returns them, INSERT, UPDATE,
// DELETE for each, and blob_objects after all of them.
TEST(SchemaMigrations, ContextSourceTriggersAreMadeInTableAndOperationOrder) {
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  std::vector<std::string> expected;
  // The list comes from the production function, so reordering it, or adding a table to it,
  // changes what this test expects of the migrated database.
  for (std::string_view table : assistant::context_source_tables()) {
    for (std::string_view op : {"INSERT", "UPDATE", "DELETE"}) {
      expected.push_back(fmt::format("context_source_{}_{}", table, op));
    }
  }
  for (std::string_view op : {"INSERT", "UPDATE", "DELETE"}) {
    expected.push_back(fmt::format("context_source_blob_objects_{}", op));
  }
  // An underscore in a LIKE pattern stands for any single character. The escape makes both
  // underscores literal, so only names that really begin with "context_source_" are read.
  EXPECT_EQ(texts(conn, "SELECT name FROM sqlite_schema WHERE name LIKE 'context\\_source\\_%' ESCAPE '\\' "
                        "ORDER BY rowid"),
            expected);
}

// ---- statements stored word for word ----------------------------------------------------------------

struct StoredText {
  // The name in sqlite_schema. Both members are views onto string literals, which live as long as
  // the program, so the cases copy nothing.
  std::string_view object;
  std::string_view sql;  // the whole stored statement
};

// SQLite keeps the text of a CREATE statement with its line breaks and indentation. The odd
// leading spaces in these literals are therefore part of the expected value, and reformatting the
// SQL of a migration changes the stored schema even though the table behaves the same.
TEST(SchemaMigrations, GivenStatementsAreStoredWordForWord) {
  // The retention trigger shows what a changed number would mean: when the row with seq 100001 is
  // inserted it deletes the rows with seq <= 1, which leaves at most 100000 entries, 2 to 100001.
  const StoredText cases[] = {
      {"schema_migrations",
       "CREATE TABLE schema_migrations (\n"
       "            version    INTEGER PRIMARY KEY,\n"
       "            name       TEXT NOT NULL,\n"
       "            applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))\n"
       "         )"},
      // Migration 27 appends its column the way ALTER TABLE ADD COLUMN does.
      {"local_device",
       "CREATE TABLE local_device (\n"
       "            id             INTEGER PRIMARY KEY CHECK (id = 1),\n"
       "            device_id      TEXT NOT NULL,\n"
       "            display_name   TEXT,\n"
       "            created_at     TEXT NOT NULL,\n"
       "            last_opened_at TEXT NOT NULL\n"
       "         , reading_time_genesis_at TEXT)"},
      {"app_kv",
       "CREATE TABLE app_kv (\n"
       "            key        TEXT PRIMARY KEY,\n"
       "            value_json TEXT NOT NULL,\n"
       "            updated_at TEXT NOT NULL\n"
       "         )"},
      {"synced_preferences",
       "CREATE TABLE synced_preferences (\n"
       "            key        TEXT PRIMARY KEY,\n"
       "            value_json TEXT NOT NULL,\n"
       "            updated_at TEXT NOT NULL\n"
       "         )"},
      {"context_bundle_source_clock",
       "CREATE TABLE context_bundle_source_clock (\n"
       "            id         INTEGER PRIMARY KEY CHECK(id=1),\n"
       "            generation TEXT NOT NULL,\n"
       "            counter    INTEGER NOT NULL CHECK(typeof(counter)='integer' AND counter>=0)\n"
       "         )"},
      {"context_source_memories_UPDATE",
       "CREATE TRIGGER context_source_memories_UPDATE AFTER UPDATE ON memories\n"
       "         BEGIN\n"
       "            INSERT INTO context_bundle_source_clock(id,generation,counter) VALUES(1,lower(hex(randomblob(16))),1)\n"
       "            ON CONFLICT(id) DO UPDATE SET counter=counter+1;\n"
       "         END"},
      {"context_source_blob_objects_DELETE",
       "CREATE TRIGGER context_source_blob_objects_DELETE AFTER DELETE ON blob_objects\n"
       "         BEGIN\n"
       "            INSERT INTO context_bundle_source_clock(id,generation,counter) VALUES(1,lower(hex(randomblob(16))),1)\n"
       "            ON CONFLICT(id) DO UPDATE SET counter=counter+1;\n"
       "         END"},
      {"capability_change_retention",
       "CREATE TRIGGER capability_change_retention AFTER INSERT ON capability_changes\n"
       "         BEGIN\n"
       "            DELETE FROM capability_changes WHERE seq<=NEW.seq-100000;\n"
       "         END"},
      {"capability_change_event_delete",
       "CREATE TRIGGER capability_change_event_delete AFTER DELETE ON domain_events\n"
       "         BEGIN\n"
       "            UPDATE capability_change_state SET epoch=lower(hex(randomblob(24))) WHERE id=1;\n"
       "         END"},
      {"trg_import_cleanup_committed",
       "CREATE TRIGGER trg_import_cleanup_committed AFTER INSERT ON books\n"
       "         BEGIN\n"
       "            DELETE FROM book_import_cleanup WHERE book_id=new.id;\n"
       "         END"},
  };
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  // EXPECT keeps the loop going, so one run reports each differing object, labelled with its name.
  for (const StoredText& c : cases) EXPECT_EQ(object_sql(conn, c.object), c.sql) << c.object;
}

// For statements where one clause matters more than the whole text. The fragment must occur
// exactly, spaces included.
struct StoredFragment {
  std::string_view object;
  std::string_view fragment;
};

TEST(SchemaMigrations, GivenFragmentsAreStoredWordForWord) {
  // Fragments that begin with a comma and end in the closing parenthesis pin a column appended by
  // ALTER TABLE as the last one of its table. The 4096 check limits a difference: with base_index
  // 0 a page_count of 4096 passes and 4097 fails, while with base_index 1 a page_count of 4097
  // passes.
  const StoredFragment cases[] = {
      {"domain_events", ", origin TEXT NOT NULL DEFAULT 'user')"},
      {"domain_events", "ingested_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))"},
      {"books", "narrativity TEXT,"},
      {"books", ", spoiler_sensitive INTEGER CHECK(spoiler_sensitive IN (0, 1)))"},
      {"plugin_documents", ", revision TEXT NOT NULL DEFAULT '',"},
      {"ai_messages", ", error TEXT)"},
      {"annotations", ", range_json TEXT)"},
      {"restored_credential_publications", ", source_json TEXT)"},
      {"atomic_receipts", "PRIMARY KEY(owner,id)"},
      {"durable_jobs", "PRIMARY KEY(owner,id)"},
      {"plugin_update_journal",
       "CHECK ((phase='prepared' AND accepted_json IS NULL) OR (phase='accepted' AND accepted_json IS NOT NULL))"},
      {"plugin_update_journal",
       "CHECK ((candidate_token IS NULL AND had_previous IS NULL) OR (candidate_token IS NOT NULL AND had_previous "
       "IS NOT NULL))"},
      {"identity_consolidation_work", "CHECK(page_count - base_index <= 4096)"},
      {"plugin_documents_update_revision", "AFTER UPDATE OF json, book_id, anchor, updated_at ON plugin_documents"},
      {"plugin_documents_insert_revision",
       "UPDATE plugin_documents SET revision = lower(hex(randomblob(16)))\n"
       "            WHERE plugin_id = new.plugin_id AND collection = new.collection AND id = new.id;"},
      {"plugin_documents_delete_revision",
       "INSERT INTO plugin_document_generations VALUES (old.plugin_id, old.collection, lower(hex(randomblob(16))))\n"
       "            ON CONFLICT(plugin_id, collection) DO UPDATE SET generation = excluded.generation;"},
      {"annotations_fts",
       "CREATE VIRTUAL TABLE annotations_fts USING fts5(id UNINDEXED, book_id UNINDEXED, type UNINDEXED, text, "
       "content, tokenize = 'unicode61')"},
      {"ix_event_sync_state_push", "WHERE push_state IN ('pending','failed')"},
      {"ix_blob_sync_state_unverified", "WHERE push_state = 'unverified'"},
  };
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  for (const StoredFragment& c : cases) {
    // One object may appear in several cases, such as books or domain_events; each fragment is
    // searched for on its own, so their order in the stored statement is not checked here.
    EXPECT_THAT(object_sql(conn, c.object), ::testing::HasSubstr(std::string(c.fragment))) << c.object;
  }
}

// ---- columns ----------------------------------------------------------------------------------------

struct TableColumns {
  std::string_view table;
  std::vector<std::string> columns;
};

// ALTER TABLE ADD COLUMN puts a new column at the end, so the order of these lists records the
// order of the migrations. In books, narrativity follows collection_id directly because the two
// legacy cover columns were dropped. CHECK constraints do not appear in table_xinfo; the fragments
// above cover those.
TEST(SchemaMigrations, AlteredTablesEndWithTheirColumnsInMigrationOrder) {
  const TableColumns cases[] = {
      {"books",
       {"id TEXT PK 1", "title TEXT NOT NULL", "author TEXT NOT NULL", "format TEXT NOT NULL",
        "file_name TEXT NOT NULL", "mime_type TEXT", "file_size INTEGER NOT NULL", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "last_opened_at TEXT", "progress_percent REAL NOT NULL DEFAULT 0",
        "reading_status TEXT NOT NULL DEFAULT 'unread'", "progress_json TEXT", "starred INTEGER NOT NULL DEFAULT 0",
        "collection_id TEXT", "narrativity TEXT", "cover_status TEXT NOT NULL DEFAULT 'unchecked'",
        "cover_blob_key TEXT", "progress_observed_at INTEGER", "spoiler_sensitive INTEGER"}},
      {"domain_events",
       {"id TEXT PK 1", "type TEXT NOT NULL", "schema_version INTEGER NOT NULL DEFAULT 1",
        "hlc_wall_ms INTEGER NOT NULL", "hlc_counter INTEGER NOT NULL", "hlc_device TEXT NOT NULL",
        "aggregate_type TEXT", "aggregate_id TEXT", "payload_json TEXT NOT NULL",
        "actor_id TEXT NOT NULL DEFAULT 'local'", "created_at TEXT NOT NULL",
        "ingested_at TEXT NOT NULL DEFAULT strftime('%Y-%m-%dT%H:%M:%fZ','now')",
        "origin TEXT NOT NULL DEFAULT 'user'"}},
      {"chapter_digests",
       {"book_id TEXT NOT NULL PK 1", "chapter_index INTEGER NOT NULL PK 2", "chapter_href TEXT",
        "summary TEXT NOT NULL", "characters_json TEXT NOT NULL DEFAULT '[]'",
        "digest_version INTEGER NOT NULL DEFAULT 1", "updated_at TEXT NOT NULL",
        "relations_json TEXT NOT NULL DEFAULT '[]'", "flavor TEXT", "content_version TEXT"}},
      {"annotations",
       {"id TEXT PK 1", "book_id TEXT NOT NULL", "type TEXT NOT NULL", "cfi_range TEXT", "chapter_href TEXT",
        "text TEXT NOT NULL", "color TEXT", "style TEXT", "content TEXT", "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL", "range_json TEXT"}},
      {"sync_profile",
       {"id INTEGER PK 1", "sync_enabled INTEGER NOT NULL DEFAULT 0", "remote_account_id TEXT",
        "encryption_key_ref TEXT", "last_push_at TEXT", "last_pull_at TEXT", "updated_at TEXT NOT NULL",
        "bookkeeping_account_id TEXT", "projections_stale INTEGER NOT NULL DEFAULT 0",
        "log_complete INTEGER NOT NULL DEFAULT 1", "backfill_frontier_seq INTEGER"}},
      {"reading_sessions_pending",
       {"book_id TEXT NOT NULL PK 1", "local_day TEXT NOT NULL PK 2", "local_hour INTEGER NOT NULL PK 3",
        "ms INTEGER NOT NULL DEFAULT 0", "started_at INTEGER NOT NULL", "last_at INTEGER NOT NULL",
        "progress_json TEXT", "position_at INTEGER"}},
      {"plugin_documents",
       {"plugin_id TEXT NOT NULL PK 1", "collection TEXT NOT NULL PK 2", "id TEXT NOT NULL PK 3",
        "json TEXT NOT NULL", "book_id TEXT", "anchor TEXT", "updated_at TEXT NOT NULL",
        "revision TEXT NOT NULL DEFAULT ''"}},
      {"local_device",
       {"id INTEGER PK 1", "device_id TEXT NOT NULL", "display_name TEXT", "created_at TEXT NOT NULL",
        "last_opened_at TEXT NOT NULL", "reading_time_genesis_at TEXT"}},
      {"restored_credential_publications",
       {"slot TEXT NOT NULL PK 1", "created_at TEXT NOT NULL", "source_json TEXT"}},
      {"ai_messages",
       {"id TEXT PK 1", "conversation_id TEXT NOT NULL", "role TEXT NOT NULL", "seq INTEGER NOT NULL",
        "content TEXT NOT NULL", "created_at TEXT NOT NULL", "attachments_json TEXT", "parts_json TEXT",
        "error TEXT"}},
      {"identity_consolidation_work",
       {"id INTEGER PK 1", "revision TEXT NOT NULL", "page_count INTEGER NOT NULL",
        "base_index INTEGER NOT NULL DEFAULT 0", "checkpoint TEXT"}},
      {"identity_consolidation_pages", {"page_index INTEGER PK 1", "json TEXT NOT NULL"}},
      {"atomic_receipts",
       {"owner TEXT NOT NULL PK 1", "id TEXT NOT NULL PK 2", "request_hash TEXT NOT NULL",
        "metadata_json TEXT NOT NULL", "receipt_json TEXT NOT NULL", "revisions_json TEXT NOT NULL"}},
      {"capability_changes",
       {"seq INTEGER PK 1", "kind TEXT NOT NULL", "operation TEXT NOT NULL", "entity_id TEXT NOT NULL",
        "book_id TEXT", "plugin_id TEXT", "detail TEXT", "event_id TEXT"}},
  };
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  // Whole vectors are compared: a missing, additional or moved column and a changed type, default
  // or key position all fail.
  for (const TableColumns& c : cases) EXPECT_EQ(columns(conn, c.table), c.columns) << c.table;
}

// Archived rows are checked against the declared types, compared exactly: only these spellings pass.
TEST(SchemaMigrations, EveryDeclaredTypeIsStrictlySpelled) {
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  // SQLite accepts any word as a type, VARCHAR(20) for example, so nothing but a check like this
  // notices another spelling. The empty string is allowed for columns declared without a type, as
  // in the tables FTS5 creates for its index.
  const std::set<std::string> allowed = {"INTEGER", "REAL", "TEXT", "BLOB", ""};
  for (const std::string& table : object_names(conn, "table")) {
    // Names with this prefix are reserved for SQLite, which defines those tables itself.
    if (table.starts_with("sqlite_")) continue;
    sql::Statement st = conn.prepare(fmt::format("PRAGMA table_xinfo(\"{}\")", table));
    while (st.step()) {
      EXPECT_TRUE(allowed.contains(std::string(st.column_text(2))))
          << table << "." << st.column_text(1) << " is declared " << st.column_text(2);
    }
  }
}

// ---- determinism and idempotence --------------------------------------------------------------------

TEST(SchemaMigrations, SchemaTextIsTheSameOnEveryFreshRun) {
  // Three databases are compared: two fresh ones in memory and one on disk that was migrated in
  // two stages. Nothing that varies from run to run, such as a time or a random value, may enter a
  // stored statement, and the stop at 24 must leave no trace.
  TempDir dir;
  // SQLite creates a missing database file but not its directory, so the directory has to exist
  // before the open.
  std::filesystem::create_directories(dir.path());
  sql::Connection first = migrated_to(kNoSchemaVersionLimit);
  sql::Connection second = migrated_to(kNoSchemaVersionLimit);
  // Declared after dir, so it is destroyed first and the file is closed before the TempDir goes
  // away.
  sql::Connection on_disk = open_connection((dir.path() / "quire-mark.db").string());
  run_schema_migrations(on_disk, 24, {});
  run_schema_migrations(on_disk, kNoSchemaVersionLimit, {});
  const std::string expected = schema_text(first);
  EXPECT_EQ(schema_text(second), expected);
  EXPECT_EQ(schema_text(on_disk), expected);
}

TEST(SchemaMigrations, RunningAgainChangesNothing) {
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  const std::string before = schema_text(conn);
  // The counter covers rows inserted, updated and deleted on this connection, triggers included.
  // It does not count changes to the schema as such, hence the separate comparison of schema_text.
  const int changes_before = sqlite3_total_changes(conn.handle());
  run_schema_migrations(conn, kNoSchemaVersionLimit, {});
  // A target below the recorded version does no work either. This is what the first stage meets
  // when a finished database is opened again.
  run_schema_migrations(conn, 24, {});
  EXPECT_EQ(sqlite3_total_changes(conn.handle()), changes_before);
  EXPECT_EQ(schema_text(conn), before);
  EXPECT_EQ(history(conn).size(), 53u);
}

// Migrations only go forward. Asking for 20 on a database at 30 neither undoes 21 to 30 nor lowers
// the recorded version.
TEST(SchemaMigrations, TargetBelowTheRecordedMaximumAppliesNothing) {
  sql::Connection conn = migrated_to(30);
  const std::string before = schema_text(conn);
  run_schema_migrations(conn, 20, {});
  EXPECT_EQ(schema_text(conn), before);
  EXPECT_EQ(current_schema_version(conn), 30);
}

TEST(SchemaMigrations, NewerDatabaseKeepsItsSchemaAndIsReported) {
  sql::Connection conn = open_connection();
  // The only history row is version 54, and versions 1 to 53 are absent. That none of them is
  // applied shows that the highest recorded version decides, not which rows are missing.
  conn.exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT);");
  conn.exec("INSERT INTO schema_migrations (version, name) VALUES (54, 'from_a_newer_release');");
  const std::string before = schema_text(conn);
  log::Capture capture;
  // The two calls follow the two stages of an open. Only the one without a limit may warn, so an
  // open of a newer database logs one message and not two.
  run_schema_migrations(conn, 24, {});
  EXPECT_TRUE(capture.records().empty());  // the first stage could not reach the newest version anyway
  run_schema_migrations(conn, kNoSchemaVersionLimit, {});
  EXPECT_EQ(schema_text(conn), before);
  EXPECT_EQ(current_schema_version(conn), 54);
  const auto records = capture.records();
  // Fatal, because records[0] is read below and must exist.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::storage::schema");
  EXPECT_EQ(records[0].message,
            "database schema version 54 is newer than this build's 53; no migration is applied and the schema is "
            "kept as it is");
}

// Reading the version does not create the history table. Callers therefore run the migrations
// first, or handle this error on a database that never had any.
TEST(SchemaMigrations, CurrentVersionOfADatabaseWithoutHistoryFails) {
  sql::Connection conn = open_connection();
  EXPECT_EQ(error_of([&] { current_schema_version(conn); }),
            CommandError("db/error", "no such table: schema_migrations"));
}

// ---- failures ---------------------------------------------------------------------------------------

TEST(SchemaMigrations, FailingMigrationRollsBackWholeAndTheNextRunResumes) {
  // Version 39 is the last one before the migration that rebuilds both identity tables. The stored
  // statements are kept for comparison, because a rename rewrites the stored text as well: equal
  // text later proves that the tables are back in their original form and not recreated or renamed
  // twice.
  sql::Connection conn = migrated_to(39);
  const std::string work_v39 = object_sql(conn, "identity_consolidation_work");
  const std::string pages_v39 = object_sql(conn, "identity_consolidation_pages");
  conn.exec("INSERT INTO identity_consolidation_work (id, revision, page_count) VALUES (1, 'icg1:r', 2);");
  conn.exec("INSERT INTO identity_consolidation_pages (page_index, json) VALUES (0, '{}'), (1, '{\"a\":1}');");
  // A leftover object of the name migration 40 renames the second table to.
  conn.exec("CREATE TABLE identity_pages_v39 (leftover TEXT);");

  // The failure comes from the rename of the second table, so work on the first one has already
  // happened by then. That makes it a test of a rollback in the middle of a migration and not just
  // of a failing first statement.
  EXPECT_EQ(error_of([&] { run_schema_migrations(conn, kNoSchemaVersionLimit, {}); }),
            CommandError("db/error", "there is already another table or index with this name: identity_pages_v39"));
  // After the failure the connection is usable again: the failed migration's transaction is
  // closed, and 39 remains the newest recorded version.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(current_schema_version(conn), 39);
  // The first rename, the new table and the copy are undone with the rest.
  EXPECT_EQ(object_sql(conn, "identity_consolidation_work"), work_v39);
  EXPECT_EQ(object_sql(conn, "identity_consolidation_pages"), pages_v39);
  // The name the first table was renamed to must be gone as well. Had it stayed, the next attempt
  // would collide with it just as this one collided with the leftover.
  EXPECT_EQ(object_sql(conn, "identity_work_v39"), "<none>");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM identity_consolidation_pages"), 2);

  // With the obstacle removed, the same call on the same connection takes up the work at 40 and
  // runs through to 53. No repair step is needed in between.
  conn.exec("DROP TABLE identity_pages_v39;");
  run_schema_migrations(conn, kNoSchemaVersionLimit, {});
  EXPECT_EQ(current_schema_version(conn), 53);
  // Migration 40 carried the rows over: base_index 0, no checkpoint.
  EXPECT_EQ(text(conn, "SELECT revision || ':' || page_count || ':' || base_index || ':' || "
                       "coalesce(checkpoint, 'null') FROM identity_consolidation_work"),
            "icg1:r:2:0:null");
  // The page rows kept their index and their JSON text through the failed attempt, the rollback
  // and the later copy.
  EXPECT_EQ(texts(conn, "SELECT json FROM identity_consolidation_pages ORDER BY page_index"),
            (std::vector<std::string>{"{}", "{\"a\":1}"}));
}

// The migration creates its table without IF NOT EXISTS. A table of the same name but another
// shape, here with a single column, is thus reported as an error and not taken for the right one.
TEST(SchemaMigrations, TableThatAlreadyExistsFailsAPlainCreate) {
  sql::Connection conn = migrated_to(37);
  conn.exec("CREATE TABLE onboarding_receipts (owner TEXT);");
  EXPECT_EQ(error_of([&] { run_schema_migrations(conn, kNoSchemaVersionLimit, {}); }),
            CommandError("db/error", "table onboarding_receipts already exists"));
  // Migration 38 is not recorded, so the next run will try it again.
  EXPECT_EQ(current_schema_version(conn), 37);
}

// run_migration_list takes the list as a parameter, which lets this test use three small
// migrations of its own and fail at a chosen statement.
TEST(SchemaMigrations, FailureInsideABatchUndoesItsEarlierStatements) {
  // The second batch succeeds twice and fails on its third statement, because table a already
  // exists from the first migration. The members after the SQL are left at their defaults, so no
  // post-step takes part.
  const Migration list[] = {
      {1, "first", "CREATE TABLE a (x INTEGER);"},
      {2, "second", "CREATE TABLE b (x INTEGER);\n         INSERT INTO a VALUES (1);\n         CREATE TABLE a (y INTEGER);"},
      {3, "third", "CREATE TABLE c (x INTEGER);"},
  };
  sql::Connection conn = open_connection();
  EXPECT_EQ(error_of([&] { run_migration_list(conn, list, kNoSchemaVersionLimit, {}); }),
            CommandError("db/error", "table a already exists"));
  // Each migration has a transaction of its own: the first stays committed although the second
  // fails, and the third is not attempted after the failure.
  EXPECT_EQ(history(conn), (std::vector<std::pair<std::int64_t, std::string>>{{1, "first"}}));
  EXPECT_EQ(object_sql(conn, "b"), "<none>");
  EXPECT_EQ(object_sql(conn, "c"), "<none>");
  // Table a exists since the first migration, but the row the second one inserted into it is gone.
  // The rollback covers data as well as tables.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM a"), 0);
}

// A post-step belongs to its migration's transaction and runs after the SQL. The seam sees the new
// tables, yet once it throws they are gone and version 33 is not recorded.
TEST(SchemaMigrations, FailingPostStepRollsBackItsMigrationAndPassesItsErrorOn) {
  bool saw_new_tables = false;
  MigrationSeams seams;
  seams.replay_identity_events = [&](sql::Connection& conn) {
    // Recorded from inside the hook, since after the rollback nothing in the database could tell
    // what the hook saw.
    EXPECT_TRUE(conn.in_transaction());
    saw_new_tables = object_sql(conn, "user_profile") != "<none>";
    // An error code unlike the runner's own is chosen so that the comparison below would notice if
    // the runner replaced or wrapped the error.
    throw CommandError("library/book-not-found", "replay failed on purpose");
  };
  sql::Connection conn = open_connection();
  EXPECT_EQ(error_of([&] { run_schema_migrations(conn, kNoSchemaVersionLimit, seams); }),
            CommandError("library/book-not-found", "replay failed on purpose"));
  EXPECT_TRUE(saw_new_tables);
  // Versions 1 to 32 were committed one by one before the failure and stay.
  EXPECT_EQ(current_schema_version(conn), 32);
  EXPECT_EQ(object_sql(conn, "user_profile"), "<none>");
  EXPECT_EQ(object_sql(conn, "entities"), "<none>");
  EXPECT_FALSE(conn.in_transaction());
}

// SQLite does not nest BEGIN, so the runner fails at its own BEGIN when the caller has a
// transaction open. It must then roll back only what it started itself; a ROLLBACK at this point
// would discard the caller's work.
TEST(SchemaMigrations, OpenTransactionOfTheCallerIsNotRolledBack) {
  sql::Connection conn = open_connection();
  conn.exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT);");
  conn.exec("BEGIN; CREATE TABLE kept (x INTEGER);");
  EXPECT_EQ(error_of([&] { run_schema_migrations(conn, 1, {}); }),
            CommandError("db/error", "cannot start a transaction within a transaction"));
  // The transaction is still open and can be committed, and the table created in it survives.
  EXPECT_TRUE(conn.in_transaction());
  conn.exec("COMMIT;");
  EXPECT_NE(object_sql(conn, "kept"), "<none>");
}

// ---- post-steps and their seams ---------------------------------------------------------------------

struct ReplayCase {
  std::int64_t version;  // the migration with the replay
  // A type the replay of that migration handles. A single event of it is enough to make the replay
  // necessary.
  std::string_view event_type;
  // The complete message, naming the hook that has to be supplied.
  std::string_view message;
};

// Without a replay function a migration may only pass when there is nothing to replay. Going on in
// silence would record the version with empty projections, and since a recorded migration does not
// run again, the events would stay out of them.
TEST(SchemaMigrations, MissingReplayWithEventsToReplayFailsLoudly) {
  const ReplayCase cases[] = {
      {33, "entity.resolved",
       "schema migration needs migrate_replay_identity_events, which is not available: the event log holds events "
       "it must replay"},
      {35, "context.bundlePublished",
       "schema migration needs migrate_replay_context_bundle_events, which is not available: the event log holds "
       "events it must replay"},
      {53, "book.progressed",
       "schema migration needs migrate_replay_reading_events, which is not available: the event log holds events "
       "it must replay"},
  };
  for (const ReplayCase& c : cases) {
    // One version before the replay, so that the event is in the log when the migration runs. For
    // 35 this means that 33 already passed without its hook, because the log was empty then.
    sql::Connection conn = migrated_to(c.version - 1);
    sql::Statement insert = conn.prepare(
        "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) "
        "VALUES ('e1', ?1, 1, 0, 'd', '{}', 'now')");
    insert.bind(1, c.event_type).run();
    EXPECT_EQ(error_of([&] { run_schema_migrations(conn, kNoSchemaVersionLimit, {}); }),
              CommandError("internal", std::string(c.message)))
        << c.version;
    // The error rolls the migration back, so a later run with the hook in place can still perform
    // the replay.
    EXPECT_EQ(current_schema_version(conn), c.version - 1);
  }
}

TEST(SchemaMigrations, ReplaysRunInsideTheirMigrationsAroundTheStaleFlag) {
  // A device whose log is incomplete: 33 and 35 set projections_stale after their replay, 53 before it
  // (its SQL is that UPDATE). Each replay clears the flag so the next one shows who set it.
  std::vector<std::string> calls;
  // Builds one hook per replay. The inner function holds its name and expected flag by value,
  // because it is called long after this one returned; only the list of calls is shared by
  // reference.
  auto recorder = [&calls](std::string name, std::int64_t stale_seen) {
    return [&calls, name, stale_seen](sql::Connection& conn) {
      EXPECT_TRUE(conn.in_transaction());
      EXPECT_EQ(scalar(conn, "SELECT projections_stale FROM sync_profile WHERE id = 1"), stale_seen) << name;
      // Without this reset, a flag set by 33 would still be there at 53, and the check could not
      // tell which migration had set it.
      conn.exec("UPDATE sync_profile SET projections_stale = 0;");
      // The version read here is still the previous one, because a migration enters its history
      // row only after its post-step. The replay of 33 is therefore recorded as "identity@32".
      calls.push_back(fmt::format("{}@{}", name, current_schema_version(conn)));
    };
  };
  MigrationSeams seams;
  // Expects 0: the flag starts at its default, and 33 sets it only after this replay has run.
  seams.replay_identity_events = recorder("identity", 0);
  seams.replay_context_bundle_events = recorder("bundles", 1);  // set by the end of 33
  seams.replay_reading_events = recorder("reading", 1);         // set by 53's own SQL
  // 26 is early enough to lie before all three replays, and its sync_profile already has the
  // log_complete column the next line fills.
  sql::Connection conn = migrated_to(26);
  conn.exec("INSERT INTO sync_profile (id, updated_at, log_complete) VALUES (1, 'now', 0);");
  run_schema_migrations(conn, kNoSchemaVersionLimit, seams);
  // Checks the order and also that each hook ran exactly once.
  EXPECT_EQ(calls, (std::vector<std::string>{"identity@32", "bundles@34", "reading@52"}));
  // 35 set it again after its replay; 38 keeps it; 53's replay cleared it last.
  EXPECT_EQ(scalar(conn, "SELECT projections_stale FROM sync_profile WHERE id = 1"), 0);
}

struct StaleCase {
  std::string_view name;
  // Run as one script, so a case may insert the profile and an event together.
  std::string_view setup;  // run at version 37, before migration 38
  // The value of projections_stale right after migration 38, with 1 meaning that the projections
  // have to be rebuilt.
  std::int64_t stale_after_38;
};

// A new receipts table starts empty, so the projections are stale if there may be something to
// fill it with: either the log is known to be incomplete or it already holds an onboarding event.
// With a complete log and no such event the flag stays 0. log_complete defaults to 1, so the first
// and third case have a complete log.
TEST(SchemaMigrations, OnboardingReceiptsMarkProjectionsStaleWhenNeeded) {
  const StaleCase cases[] = {
      {"complete log, no onboarding", "INSERT INTO sync_profile (id, updated_at) VALUES (1, 'now');", 0},
      {"incomplete log", "INSERT INTO sync_profile (id, updated_at, log_complete) VALUES (1, 'now', 0);", 1},
      {"onboarding event",
       "INSERT INTO sync_profile (id, updated_at) VALUES (1, 'now');"
       "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) "
       "VALUES ('e1', 'profile.onboarded', 1, 0, 'd', '{}', 'now');",
       1},
  };
  for (const StaleCase& c : cases) {
    sql::Connection conn = migrated_to(37);
    conn.exec(c.setup);
    // Stops exactly at 38, since a later migration sets the same flag too and would hide what this
    // one did.
    run_schema_migrations(conn, 38, {});
    EXPECT_EQ(scalar(conn, "SELECT projections_stale FROM sync_profile WHERE id = 1"), c.stale_after_38) << c.name;
  }
}

// ---- data carried over by individual migrations -----------------------------------------------------

TEST(SchemaMigrations, FirstEventLogMovesIntoDomainEvents) {
  // Version 2 still has the old events table with its shorter column names. By version 11 its rows
  // are in domain_events, the old table is gone, and the type reading.progressed has become
  // book.progressed.
  sql::Connection conn = migrated_to(2);
  conn.exec(
      "INSERT INTO events (id, type, hlc_wall, hlc_counter, hlc_device, payload) VALUES "
      "('e1', 'reading.progressed', 1700000000123, 2, 'dev', '{\"bookId\":\"b\"}'),"
      "('e2', 'note.created', 1700000000500, 0, 'dev', '{}');");
  run_schema_migrations(conn, 11, {});
  EXPECT_EQ(object_sql(conn, "events"), "<none>");
  // Rows are joined into one string for comparison. In SQL, joining with NULL makes the whole
  // result NULL, so columns that may be NULL go through coalesce. The expected created_at is
  // derived from the wall clock: 1700000000123 ms is 2023-11-14T22:13:20.123Z, milliseconds
  // included.
  EXPECT_EQ(texts(conn, "SELECT id || '|' || type || '|' || schema_version || '|' || hlc_wall_ms || '|' || "
                        "hlc_counter || '|' || hlc_device || '|' || payload_json || '|' || actor_id || '|' || "
                        "created_at || '|' || origin || '|' || coalesce(aggregate_type, 'null') FROM domain_events "
                        "ORDER BY id"),
            (std::vector<std::string>{
                "e1|book.progressed|1|1700000000123|2|dev|{\"bookId\":\"b\"}|local|2023-11-14T22:13:20.123Z|user|null",
                "e2|note.created|1|1700000000500|0|dev|{}|local|2023-11-14T22:13:20.500Z|user|null"}));
  // Copied events take no part in push bookkeeping.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM event_sync_state"), 0);
}

// The event reading.other shows that only exact types are renamed; replacing the prefix "reading."
// in general would change it too. Of the two blobs, only the rejected one is queued again, with
// its old error cleared.
TEST(SchemaMigrations, EventTypesAreRenamedAndRejectedBlobsRequeued) {
  sql::Connection conn = migrated_to(10);
  conn.exec(
      "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) VALUES "
      "('e1', 'reading.progressed', 1, 0, 'd', '{}', 'now'), ('e2', 'reading.timeRecorded', 2, 0, 'd', '{}', 'now'),"
      "('e3', 'reading.other', 3, 0, 'd', '{}', 'now');"
      "INSERT INTO blob_objects (key, kind, created_at) VALUES ('cover:a', 'cover_image', 'now'),"
      "('cover:b', 'cover_image', 'now');"
      "INSERT INTO blob_sync_state (blob_key, push_state, last_error, updated_at) VALUES "
      "('cover:a', 'rejected', 'too big', 'then'), ('cover:b', 'synced', NULL, 'then');");
  run_schema_migrations(conn, 19, {});
  EXPECT_EQ(texts(conn, "SELECT type FROM domain_events ORDER BY id"),
            (std::vector<std::string>{"book.progressed", "book.timeRecorded", "reading.other"}));
  // The last part is 1 when updated_at changed and 0 when not. The value written is the current
  // time and cannot be predicted, so only the difference is tested.
  EXPECT_EQ(texts(conn, "SELECT blob_key || '|' || push_state || '|' || coalesce(last_error, 'null') || '|' || "
                        "(updated_at <> 'then') FROM blob_sync_state ORDER BY blob_key"),
            (std::vector<std::string>{"cover:a|pending|null|1", "cover:b|synced|null|0"}));
}

// The comparison of the prefix is case sensitive. SQLite's LIKE ignores the case of ASCII letters
// by default and would take BookText:b as well, which has to keep its kind, its sync flag and its
// bookkeeping row.
TEST(SchemaMigrations, BookTextBlobsBecomeDerivableByExactPrefix) {
  sql::Connection conn = migrated_to(12);
  conn.exec(
      "INSERT INTO blob_objects (key, kind, sync_required, created_at) VALUES "
      "('booktext:a', 'unknown', 1, 'now'), ('BookText:b', 'unknown', 1, 'now'), ('cover:c', 'cover_image', 1, 'now');"
      "INSERT INTO blob_sync_state (blob_key, updated_at) VALUES ('booktext:a', 'now'), ('BookText:b', 'now'),"
      "('cover:c', 'now');");
  run_schema_migrations(conn, 13, {});
  // The default collation compares bytes, so the upper-case B sorts before the lower-case b.
  EXPECT_EQ(texts(conn, "SELECT key || '|' || kind || '|' || sync_required FROM blob_objects ORDER BY key"),
            (std::vector<std::string>{"BookText:b|unknown|1", "booktext:a|book_text|0", "cover:c|cover_image|1"}));
  // A blob that can be derived again need not be uploaded, so its push state is removed instead of
  // being left pending.
  EXPECT_EQ(texts(conn, "SELECT blob_key FROM blob_sync_state ORDER BY blob_key"),
            (std::vector<std::string>{"BookText:b", "cover:c"}));
}

// The six books cover each combination of cover_url (filled, empty, NULL) and cover_checked. A
// filled URL gives legacy whatever the check flag says; without one, a checked book gets none and
// an unchecked one stays unchecked. An empty string counts as no cover, like NULL.
TEST(SchemaMigrations, CoverStatusIsDerivedFromTheLegacyCoverCache) {
  sql::Connection conn = migrated_to(23);
  conn.exec(
      "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at, cover_url, "
      "cover_checked) VALUES "
      "('a', 't', 'a', 'epub', 'f', 1, 'c', 'u', 'data:image/png;base64,AAAA', 0),"
      "('b', 't', 'a', 'epub', 'f', 1, 'c', 'u', 'data:image/png;base64,AAAA', 1),"
      "('c', 't', 'a', 'epub', 'f', 1, 'c', 'u', '', 1),"
      "('d', 't', 'a', 'epub', 'f', 1, 'c', 'u', NULL, 1),"
      "('e', 't', 'a', 'epub', 'f', 1, 'c', 'u', '', 0),"
      "('f', 't', 'a', 'epub', 'f', 1, 'c', 'u', NULL, 0);");
  // Has to stop at 24: the next migration drops cover_url and cover_checked, from which the status
  // is derived.
  run_schema_migrations(conn, 24, {});
  EXPECT_EQ(texts(conn, "SELECT id || '|' || cover_status || '|' || coalesce(cover_blob_key, 'null') FROM books "
                        "ORDER BY id"),
            (std::vector<std::string>{"a|legacy|null", "b|legacy|null", "c|none|null", "d|none|null",
                                      "e|unchecked|null", "f|unchecked|null"}));
}

// For a profile that syncs with an account, earlier push states are no longer taken as proof. Both
// events become unverified: e1, which had no row at all, and e2, which was synced and loses its
// remote id and push time.
TEST(SchemaMigrations, ProfileOlderThanAdoptionIsAdoptedOnce) {
  sql::Connection conn = migrated_to(25);
  conn.exec(
      "INSERT INTO sync_profile (id, sync_enabled, remote_account_id, last_push_at, updated_at) "
      "VALUES (1, 1, 'acct', 'pushed', 'then');"
      "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) VALUES "
      "('e1', 't', 1, 0, 'd', '{}', 'now'), ('e2', 't', 2, 0, 'd', '{}', 'now');"
      "INSERT INTO event_sync_state (event_id, push_state, pushed_at, remote_id, updated_at) "
      "VALUES ('e2', 'synced', 'then', '7', 'then');"
      "INSERT INTO blob_objects (key, kind, sync_required, deleted_at, created_at) VALUES "
      "('cover:live', 'cover_image', 1, NULL, 'now'), ('cover:gone', 'cover_image', 1, 'then', 'now'),"
      "('font:f', 'font_face', 0, NULL, 'now');");
  run_schema_migrations(conn, 26, {});
  EXPECT_EQ(texts(conn, "SELECT event_id || '|' || push_state || '|' || coalesce(remote_id, 'null') || '|' || "
                        "coalesce(pushed_at, 'null') FROM event_sync_state ORDER BY event_id"),
            (std::vector<std::string>{"e1|unverified|null|null", "e2|unverified|null|null"}));
  // Only the live blob that requires sync gets a row. The deleted one and the one with
  // sync_required 0 are left out.
  EXPECT_EQ(texts(conn, "SELECT blob_key || '|' || push_state FROM blob_sync_state ORDER BY blob_key"),
            (std::vector<std::string>{"cover:live|unverified"}));
  // The account becomes the owner of the bookkeeping, the last push time is kept, the log counts
  // as complete and no backfill has begun.
  EXPECT_EQ(text(conn, "SELECT bookkeeping_account_id || '|' || last_push_at || '|' || log_complete || '|' || "
                       "coalesce(backfill_frontier_seq, 'null') FROM sync_profile"),
            "acct|pushed|1|null");
}

// An account id alone is not enough: with sync_enabled 0 nothing is adopted. The event gets no row
// and no account is entered as the owner of the bookkeeping.
TEST(SchemaMigrations, ProfileThatIsNotSyncingKeepsItsPushStates) {
  sql::Connection conn = migrated_to(25);
  conn.exec(
      "INSERT INTO sync_profile (id, sync_enabled, remote_account_id, updated_at) VALUES (1, 0, 'acct', 'then');"
      "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) VALUES "
      "('e1', 't', 1, 0, 'd', '{}', 'now');");
  run_schema_migrations(conn, 26, {});
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM event_sync_state"), 0);
  EXPECT_EQ(text(conn, "SELECT bookkeeping_account_id FROM sync_profile"), "<none>");
}

// The counted milliseconds and both times carry over unchanged. The old table had no reading
// position, so progress_json and position_at are NULL for such rows and readers of the table have
// to expect that.
TEST(SchemaMigrations, PendingReadingTimeMovesIntoReadingSessions) {
  sql::Connection conn = migrated_to(26);
  conn.exec(
      "INSERT INTO reading_time_pending (book_id, local_day, local_hour, ms, started_at, last_at) VALUES "
      "('b', '2024-01-02', 9, 1500, 10, 20);");
  run_schema_migrations(conn, 28, {});
  EXPECT_EQ(object_sql(conn, "reading_time_pending"), "<none>");
  EXPECT_EQ(text(conn, "SELECT book_id || '|' || local_day || '|' || local_hour || '|' || ms || '|' || started_at "
                       "|| '|' || last_at || '|' || coalesce(progress_json, 'null') || '|' || "
                       "coalesce(position_at, 'null') FROM reading_sessions_pending"),
            "b|2024-01-02|9|1500|10|20|null|null");
}

TEST(SchemaMigrations, PluginDocumentsGetRevisionsAndGenerations) {
  sql::Connection conn = migrated_to(31);
  conn.exec(
      "INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at) VALUES "
      "('p', 'words', 'a', '{}', 'now'), ('p', 'words', 'b', '{}', 'now'), ('p', 'notes', 'c', '{}', 'now');");
  run_schema_migrations(conn, 32, {});
  // randomblob(16) printed as hex has 32 characters. Three distinct values for three documents
  // show that a value was drawn per row and not once for the whole statement.
  EXPECT_EQ(scalar(conn, "SELECT count(DISTINCT revision) FROM plugin_documents WHERE length(revision) = 32"), 3);
  // One generation per plugin and collection: the two documents in words share a row, so three
  // documents give two rows.
  EXPECT_EQ(texts(conn, "SELECT collection || '|' || length(generation) FROM plugin_document_generations "
                        "ORDER BY collection"),
            (std::vector<std::string>{"notes|32", "words|32"}));
  // From now on every write renews the document's revision and its collection's generation.
  const std::string revision = text(conn, "SELECT revision FROM plugin_documents WHERE id = 'a'");
  const std::string generation = text(conn, "SELECT generation FROM plugin_document_generations WHERE collection = 'words'");
  // json is one of the columns the update trigger watches. revision is not, so the trigger's own
  // write to that column does not set it off again.
  conn.exec("UPDATE plugin_documents SET json = '{\"x\":1}' WHERE id = 'a';");
  EXPECT_NE(text(conn, "SELECT revision FROM plugin_documents WHERE id = 'a'"), revision);
  EXPECT_NE(text(conn, "SELECT generation FROM plugin_document_generations WHERE collection = 'words'"), generation);
}

// ---- triggers of the final schema -------------------------------------------------------------------

class FinalSchema : public ::testing::Test {
 protected:
  // googletest creates a new fixture object for each test, so each one starts with its own fully
  // migrated database and an empty change journal.
  void SetUp() override { run_schema_migrations(conn_, kNoSchemaVersionLimit, {}); }
  // The aggregate is optional, as it is in the table. An event without one is journaled under its
  // own id.
  void add_event(std::string_view id, std::string_view type, std::string_view payload,
                 std::optional<std::string_view> aggregate_type = std::nullopt,
                 std::optional<std::string_view> aggregate_id = std::nullopt) {
    // The unique HLC index allows no two events with the same clock, and counter and device are
    // fixed here, so the wall time is the number of events plus one: 1, 2, 3. After a delete this
    // can repeat a value: with three events, removing the first makes the next one 3 again. Tests
    // therefore delete events last.
    sql::Statement st = conn_.prepare(
        "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type, aggregate_id, "
        "payload_json, created_at) VALUES (?1, ?2, (SELECT count(*) FROM domain_events) + 1, 0, 'dev', ?3, ?4, ?5, "
        "'now')");
    st.bind(1, id).bind(2, type).bind(3, aggregate_type).bind(4, aggregate_id).bind(5, payload).run();
  }
  // The journal in the order it was written, one string per row: kind, operation, entity, book,
  // detail. seq, plugin_id and event_id are left out of the string, so the tests do not check
  // them.
  std::vector<std::string> changes() {
    return texts(conn_,
                 "SELECT kind || '|' || operation || '|' || entity_id || '|' || coalesce(book_id, 'null') || '|' || "
                 "coalesce(detail, 'null') FROM capability_changes ORDER BY seq");
  }
  void add_book(std::string_view id, std::string_view collection = "") {
    // nullif turns the empty default into NULL, so a book added without a collection belongs to
    // none and is not matched by an event about a collection.
    sql::Statement st = conn_.prepare(
        "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at, collection_id) "
        "VALUES (?1, 'Title', 'Author', 'epub', 'f.epub', 1, 'c', 'u', nullif(?2, ''))");
    st.bind(1, id).bind(2, collection).run();
  }
  // Initialised before SetUp runs, so the foreign key setting and the SQL functions are in place
  // when the migrations start.
  sql::Connection conn_ = open_connection();
};

// The event log is not a source table, so the first event does not even create the clock row. The
// first write to a source table inserts it with counter 1, and each further row written adds one:
// book, title, blob and setting make 4, the deleted book makes 5.
TEST_F(FinalSchema, SourceClockAdvancesOnSourceTablesOnly) {
  add_event("e1", "book.added", "{}");
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM context_bundle_source_clock"), 0);
  add_book("b1");
  EXPECT_EQ(text(conn_, "SELECT counter || '|' || length(generation) FROM context_bundle_source_clock"), "1|32");
  conn_.exec("UPDATE books SET title = 'New' WHERE id = 'b1';");
  conn_.exec("INSERT INTO blob_objects (key, kind, created_at) VALUES ('cover:b1', 'cover_image', 'now');");
  conn_.exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES ('k', '1', 'now');");
  EXPECT_EQ(scalar(conn_, "SELECT counter FROM context_bundle_source_clock"), 4);
  // SQLite triggers fire once per row. The table holds one book, so this DELETE advances the
  // counter by one; with two books it would be two.
  conn_.exec("DELETE FROM books;");
  EXPECT_EQ(scalar(conn_, "SELECT counter FROM context_bundle_source_clock"), 5);
}

TEST_F(FinalSchema, AnnotationIndexFollowsTheTableByRowid) {
  conn_.exec(
      "INSERT INTO annotations (id, book_id, type, text, content, created_at, updated_at) VALUES "
      "('a1', 'b', 'note', 'Quiet harbour', NULL, 'c', 'u');");
  // A prefix query: "harb"* finds harbour. It fails if the insert trigger did not put the text
  // into the index.
  EXPECT_EQ(text(conn_, "SELECT id FROM annotations_fts WHERE annotations_fts MATCH '\"harb\"*'"), "a1");
  // The index row must carry the rowid of its annotation, since that is how the triggers find it
  // again. An index filled with rowids of its own would still answer the search above but would
  // not join here.
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM annotations_fts f JOIN annotations a ON a.rowid = f.rowid"), 1);
  conn_.exec("UPDATE annotations SET text = 'Open sea' WHERE id = 'a1';");
  // Old words have to leave the index together with the change. If the update trigger only added
  // the new text, a search would go on finding the annotation by words it no longer contains.
  EXPECT_EQ(text(conn_, "SELECT id FROM annotations_fts WHERE annotations_fts MATCH '\"harb\"*'"), "<none>");
  EXPECT_EQ(text(conn_, "SELECT id FROM annotations_fts WHERE annotations_fts MATCH 'sea'"), "a1");
  conn_.exec("DELETE FROM annotations;");
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM annotations_fts"), 0);
}

// Follows one book id through its life. Inserting the book clears its import cleanup entry,
// deleting it leaves a removal entry with the title, and adding the same id again takes that entry
// back, so that a returned book is not cleaned up.
TEST_F(FinalSchema, BookTriggersKeepTheCleanupTables) {
  conn_.exec("INSERT INTO book_import_cleanup (book_id, owner) VALUES ('b1', 'run');");
  add_book("b1");
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM book_import_cleanup"), 0);
  conn_.exec("DELETE FROM books WHERE id = 'b1';");
  EXPECT_EQ(text(conn_, "SELECT book_id || '|' || title FROM book_removal_cleanup"), "b1|Title");
  add_book("b1");
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM book_removal_cleanup"), 0);
}

// Eight statements give six rows. The unwatched key and the update that changes only updated_at
// leave none. The stored AI key is reported under the AI configuration entry, so neither its own
// key name nor its value appears in the journal.
TEST_F(FinalSchema, WatchedSettingsAndCredentialsFeedTheChangeJournal) {
  conn_.exec(
      "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-shelf-view', '1', 'now');"
      "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('not-watched', '1', 'now');"
      "UPDATE app_kv SET updated_at = 'later' WHERE key = 'quire-mark-shelf-view';"
      "UPDATE app_kv SET value_json = '2' WHERE key = 'quire-mark-shelf-view';"
      "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-plugin.rss.settings', '{}', 'now');"
      "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-update-channel', '\"beta\"', 'now');"
      "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-secret:ai-api-key.openai', 'x', 'now');"
      "DELETE FROM app_kv WHERE key = 'quire-mark-shelf-view';");
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "setting|invalidate|quire-mark-shelf-view|null|null",
                           "setting|invalidate|quire-mark-shelf-view|null|null",
                           "setting|invalidate|quire-mark-plugin.rss.settings|null|null",
                           "setting|invalidate|quire-mark-update-channel|null|null",
                           "setting|invalidate|quire-mark-ai-config|null|null",
                           "setting|invalidate|quire-mark-shelf-view|null|null",
                       }));
}

// This setting is one JSON object with a member per book, and it is compared member by member. The
// insert reports b1 but not b2, whose value is null. The update leaves b1 as it was and adds b3,
// so only b3 is reported although the whole text changed. The delete reports both books that had a
// value.
TEST_F(FinalSchema, ReaderOverridesChangeOneRowPerBook) {
  conn_.exec(
      "INSERT INTO app_kv (key, value_json, updated_at) VALUES "
      "('quire-mark-reader-overrides', '{\"b1\":{\"size\":1},\"b2\":null}', 'now');");
  conn_.exec(
      "UPDATE app_kv SET value_json = '{\"b1\":{\"size\":1},\"b3\":true,\"b2\":null}' "
      "WHERE key = 'quire-mark-reader-overrides';");
  conn_.exec("DELETE FROM app_kv WHERE key = 'quire-mark-reader-overrides';");
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "setting|invalidate|quire-mark-reader-overrides|b1|null",
                           "setting|invalidate|quire-mark-reader-overrides|b3|null",
                           "setting|invalidate|quire-mark-reader-overrides|b1|null",
                           "setting|invalidate|quire-mark-reader-overrides|b3|null",
                       }));
  // A trigger has to parse the value, so text that is not JSON makes the INSERT itself fail. Only
  // the code is compared, not the message.
  EXPECT_EQ(error_of([&] {
              conn_.exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES "
                         "('quire-mark-reader-overrides', 'not json', 'now');");
            }).code,
            "db/error");
}

// One event can concern several books or none, and the journal gets a row for each book affected.
// The events below run through the cases one after another; the expected list holds their rows in
// the same order.
TEST_F(FinalSchema, EventsAreRoutedToTheirBooks) {
  add_book("b1", "c1");
  add_book("b2", "c1");
  // After this the id old stands for b1, which is why the first event, naming old in its payload,
  // is journaled for b1.
  conn_.exec("INSERT INTO book_aliases (merged_id, keep_id) VALUES ('old', 'b1');");
  add_event("e1", "book.progressed", "{\"bookId\":\"old\"}");
  add_event("e2", "note.created", "{\"bookId\":\"b2\"}", "annotation", "n1");
  // The payload names no book and there is no annotation row n1 in this database, so b2 can only
  // come from the earlier event about the same annotation.
  add_event("e3", "note.updated", "{}", "annotation", "n1");
  add_event("e4", "memory.promoted", "{\"scope\":\"book\",\"bookId\":\"b1\"}", "memory", "m1");
  // The memory moves from a book to the user. That gives one row without a book and a second one
  // for b1, whose reader would otherwise not learn that the memory left.
  add_event("e5", "memory.revised", "{\"scope\":\"user\"}", "memory", "m1");
  // A merge touches both sides, so the kept and the merged id each get a row, although b9 is not
  // in the books table.
  add_event("e6", "book.merged", "{\"keepId\":\"b1\",\"mergedId\":\"b9\"}", "book", "b1");
  // Gives one row for the collection itself and one for each book in it, here b1 and b2, with the
  // detail book.
  add_event("e7", "collection.renamed", "{\"collectionId\":\"c1\"}", "collection", "c1");
  // A preference event produces its own row and also an invalidation of the setting it names, the
  // same kind of row a direct write to app_kv gives.
  add_event("e8", "preference.changed", "{\"key\":\"quire-mark-shelf-view\"}");
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "event|book.progressed|e1|b1|null",
                           "event|note.created|n1|b2|annotation",
                           "event|note.updated|n1|b2|annotation",
                           "event|memory.promoted|m1|b1|memory",
                           "event|memory.revised|m1|null|memory",
                           "event|memory.revised|m1|b1|memory",
                           "event|book.merged|b1|b1|book",
                           "event|book.merged|b9|b9|book",
                           "event|collection.renamed|c1|null|collection",
                           "event|collection.renamed|b1|b1|book",
                           "event|collection.renamed|b2|b2|book",
                           "event|preference.changed|e8|null|null",
                           "setting|invalidate|quire-mark-shelf-view|null|null",
                       }));
  const std::string epoch = text(conn_, "SELECT epoch FROM capability_change_state");
  // The epoch is 24 random bytes in hex, hence 48 characters.
  EXPECT_EQ(epoch.size(), 48u);
  // A restore replaces data in ways single journal rows do not describe. The new epoch tells a
  // reader that its position in the journal no longer holds.
  add_event("e9", "backup.restored", "{}");
  const std::string renewed = text(conn_, "SELECT epoch FROM capability_change_state");
  EXPECT_NE(renewed, epoch);
  // Deleting from the event log renews the epoch as well, through the trigger
  // capability_change_event_delete.
  conn_.exec("DELETE FROM domain_events WHERE id = 'e9';");
  EXPECT_NE(text(conn_, "SELECT epoch FROM capability_change_state"), renewed);
}

// Each preference event carries the complete object, so the books changed are found by comparing
// it with the previous event of the same key. The first has no predecessor and reports b1; the
// second repeats b1 with the same value and reports only b2.
TEST_F(FinalSchema, ReaderOverridePreferenceEventsCompareWithThePreviousOne) {
  add_event("e1", "preference.changed", "{\"key\":\"quire-mark-reader-overrides\",\"value\":{\"b1\":1}}");
  add_event("e2", "preference.changed", "{\"key\":\"quire-mark-reader-overrides\",\"value\":{\"b1\":1,\"b2\":2}}");
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "event|preference.changed|e1|null|null",
                           "setting|invalidate|quire-mark-reader-overrides|b1|null",
                           "event|preference.changed|e2|null|null",
                           "setting|invalidate|quire-mark-reader-overrides|b2|null",
                       }));
}

// Four statements with one, no, two and one row. The change of updated_at alone is not journaled,
// nor is the revision the other trigger writes. Moving the document from b1 to b2 gives a removal
// for the old book and a put for the new one, so that both can be brought up to date.
TEST_F(FinalSchema, DocumentChangesAreJournaledOnceEach) {
  conn_.exec(
      "INSERT INTO plugin_documents (plugin_id, collection, id, json, book_id, updated_at) VALUES "
      "('p', 'words', 'd1', '{}', 'b1', 'now');"
      "UPDATE plugin_documents SET updated_at = 'later' WHERE id = 'd1';"
      "UPDATE plugin_documents SET book_id = 'b2' WHERE id = 'd1';"
      "DELETE FROM plugin_documents WHERE id = 'd1';");
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           "document|put|d1|b1|words",
                           "document|removed-from-book|d1|b1|words",
                           "document|put|d1|b2|words",
                           "document|delete|d1|b2|words",
                       }));
}

// ---- the two moves of the open ----------------------------------------------------------------------

TEST(InlineBlobMove, EmptyLegacyTableIsDroppedWithoutAHook) {
  // The migrations leave the table blobs in place, so this is the state in which the step first
  // meets a database. Without rows there is nothing to move, and the path that does not exist does
  // not matter.
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  conn.exec(
      "INSERT INTO annotations (id, book_id, type, text, created_at, updated_at) VALUES "
      "('a1', 'b', 'note', 'kept in the index', 'c', 'u');");
  run_inline_blob_move(conn, "/nonexistent", {});
  EXPECT_EQ(object_sql(conn, "blobs"), "<none>");
  EXPECT_EQ(object_sql(conn, "sqlite_autoindex_blobs_1"), "<none>");
  // The full-text index has to survive the removal of the table and still answer searches.
  EXPECT_EQ(text(conn, "SELECT id FROM annotations_fts WHERE annotations_fts MATCH 'index'"), "a1");
  // A second open has nothing to do.
  run_inline_blob_move(conn, "/nonexistent", {});
  // Nothing but blobs may be missing, so the step removed that one table and left no helper table
  // behind.
  std::set<std::string> tables = kFinalTables;
  tables.erase("blobs");
  EXPECT_EQ(object_names(conn, "table"), tables);
}

// Dropping the table here would lose the stored bytes, so without a hook the step refuses. The row
// is still there afterwards, and a later open that has the hook can move it.
TEST(InlineBlobMove, RowsWithoutAHookFailAndStay) {
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  conn.exec("INSERT INTO blobs (key, data) VALUES ('cover:b', x'00');");
  EXPECT_EQ(error_of([&] { run_inline_blob_move(conn, "/nonexistent", {}); }),
            CommandError("internal",
                         "migrate_inline_blobs is not available, but the legacy table blobs holds rows that must move "
                         "into blob files"));
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM blobs"), 1);
}

// The table is empty here, yet the hook is called with the given directory, and nothing is dropped
// after it returns. A hook that is supplied thus takes over the whole step, including the removal
// of the table.
TEST(InlineBlobMove, HookDoesTheWholeStep) {
  sql::Connection conn = migrated_to(kNoSchemaVersionLimit);
  std::filesystem::path seen;
  MigrationSeams seams;
  seams.migrate_inline_blobs = [&](sql::Connection&, const std::filesystem::path& dir) { seen = dir; };
  run_inline_blob_move(conn, "/data", seams);
  EXPECT_EQ(seen, std::filesystem::path("/data"));
  EXPECT_NE(object_sql(conn, "blobs"), "<none>");  // left to the hook
}

TEST(LegacyCoverMove, NothingToDoWithoutLegacyCovers) {
  sql::Connection conn = migrated_to(24);
  conn.exec(
      "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at, cover_status) "
      "VALUES ('b', 't', 'a', 'epub', 'f', 1, 'c', 'u', 'unchecked');");
  // With no legacy cover in any book the step needs neither the hook nor the directory. The book's
  // status unchecked does not count as one.
  run_legacy_cover_move(conn, "/nonexistent", {});
  run_schema_migrations(conn, kNoSchemaVersionLimit, {});
  run_legacy_cover_move(conn, "/nonexistent", {});  // past 25 there is no cover_url at all
}

// The cover is entered at 23 so that migration 24 itself marks the book as legacy. Going on
// without a hook would lose the image, because migration 25 drops the column that holds it.
TEST(LegacyCoverMove, LegacyCoversWithoutAHookFail) {
  sql::Connection conn = migrated_to(23);
  conn.exec(
      "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at, cover_url) "
      "VALUES ('b', 't', 'a', 'epub', 'f', 1, 'c', 'u', 'data:image/png;base64,AAAA');");
  run_schema_migrations(conn, 24, {});
  EXPECT_EQ(error_of([&] { run_legacy_cover_move(conn, "/nonexistent", {}); }),
            CommandError("internal",
                         "migrate_legacy_cover_urls is not available, but books hold inline covers that must move into "
                         "the blob store"));
  int calls = 0;
  MigrationSeams seams;
  seams.migrate_legacy_cover_urls = [&](sql::Connection&, const std::filesystem::path&) { ++calls; };
  // The failed attempt changed nothing that would prevent a second one: the same connection
  // succeeds as soon as the hook is there.
  run_legacy_cover_move(conn, "/nonexistent", seams);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qm::db
