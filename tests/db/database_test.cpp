/*
 * Checks what opening a data directory leaves behind, using GoogleTest with a fresh temporary
 * directory or an in-memory database for each test, so no test depends on another. Many tests open
 * a directory, change the file with raw SQL inside a block that ends the first connection, then
 * open it again and read the result back through the small query helpers. The failure tests put a
 * file, a lock or a throwing hook in the way. They then look at the database through a plain
 * sql::Connection, since another open_database would carry on with the work. Together they pin the
 * order of an open: restore recovery, then migrations, then the device row. The last tests cover
 * the poisoning of Db's lock and the local device calls, which reach the connection through
 * Db::with.
 */
#include "db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blocking_pool.h"
#include "core/log.h"
#include "library/book_event_indexes.h"
#include "db/db.h"
#include "db/local_device.h"
#include "json/encode.h"
#include "db/query.h"
#include "support/test_support.h"

namespace qm::db {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

std::int64_t integer_of(sql::Connection& conn, std::string_view sql) {
  auto st = prepare_statement(conn, sql);
  return query_row(st, {}, [](const Row& r) { return r.integer(0); });
}
std::string text_of(sql::Connection& conn, std::string_view sql) {
  auto st = prepare_statement(conn, sql);
  return query_row(st, {}, [](const Row& r) { return r.text(0); });
}
// For columns that may hold NULL: a NULL comes back as an empty optional, so a test can tell it
// from an empty string.
std::optional<std::string> optional_text_of(sql::Connection& conn, std::string_view sql) {
  auto st = prepare_statement(conn, sql);
  return query_row(st, {}, [](const Row& r) { return r.optional_text(0); });
}
// Every schema object with its SQL, in a fixed order.
std::string schema_dump(sql::Connection& conn) {
  auto st = prepare_statement(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  std::string out;
  for (const auto& line : query_rows(st, {}, [](const Row& r) {
         return r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.optional_text(3).value_or("<null>");
       }))
    out += line + "\n";
  return out;
}
// The dump includes applied_at, so a migration that ran again at a later time shows up even though
// its version and name are the same.
std::string migrations_dump(sql::Connection& conn) {
  auto st = prepare_statement(conn, "SELECT version, name, applied_at FROM schema_migrations ORDER BY version");
  std::string out;
  for (const auto& line : query_rows(st, {}, [](const Row& r) {
         return std::to_string(r.integer(0)) + "|" + r.text(1) + "|" + r.text(2);
       }))
    out += line + "\n";
  return out;
}
// The mask drops the file type bits and keeps the permission, set-id and sticky bits: a
// directory's 040700 becomes 0700. A failed stat is reported but does not stop the test. The
// zeroed struct then yields mode 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(OpenDatabase, FirstOpenOfANewDataDirectory) {
  TempDir tmp;
  // Two levels that do not exist yet, so the open has to create the parent as well as the
  // directory itself.
  const auto dir = tmp.path() / "xdg" / "com.quiremark.app";
  OpenedDatabase db = open_database(dir);
  sql::Connection& conn = db.connection;

  EXPECT_EQ(db.data_dir.path(), dir);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "quire-mark.db"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "xdg"), 0700u);  // missing parents are made the same way

  // Apart from journal_mode, which WAL records in the file, these settings belong to a connection,
  // so they must be read on the one the open returned.
  EXPECT_EQ(text_of(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(integer_of(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(integer_of(conn, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(integer_of(conn, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(integer_of(conn, "PRAGMA temp_store"), 2);   // MEMORY

  EXPECT_EQ(integer_of(conn, "SELECT COUNT(*) FROM schema_migrations"), kLatestSchemaVersion);
  // The literal is deliberately separate from kLatestSchemaVersion: a new migration has to change
  // it here and in the index tests below, which compare the same maximum.
  EXPECT_EQ(integer_of(conn, "SELECT MAX(version) FROM schema_migrations"), 53);
  // The empty legacy blob table is dropped by the inline-blob move on the first open.
  EXPECT_EQ(integer_of(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'blobs'"), 0);

  // The functions are registered on the connection the open hands back.
  EXPECT_EQ(integer_of(conn, "SELECT qm_fts_segment('abc') IS NOT NULL"), 1);

  EXPECT_EQ(integer_of(conn, "SELECT COUNT(*) FROM local_device"), 1);
  const std::string id = text_of(conn, "SELECT device_id FROM local_device WHERE id = 1");
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  // On the first open both columns must carry the same instant. Two separate clock readings could
  // differ by a millisecond and make this 0.
  EXPECT_EQ(integer_of(conn, "SELECT created_at = last_opened_at FROM local_device"), 1);
  EXPECT_EQ(optional_text_of(conn, "SELECT display_name FROM local_device"), std::nullopt);
  EXPECT_EQ(optional_text_of(conn, "SELECT reading_time_genesis_at FROM local_device"), std::nullopt);
  // A second device row cannot exist.
  EXPECT_EQ(error_of([&] {
              conn.exec("INSERT INTO local_device (id, device_id, created_at, last_opened_at) VALUES (2, 'x', 'a', 'b')");
            }).message,
            "CHECK constraint failed: id = 1");
}

TEST(OpenDatabase, SecondOpenOnlyStampsTheDevice) {
  TempDir tmp;
  std::string schema, migrations, id, created;
  {
    OpenedDatabase db = open_database(tmp.path());
    schema = schema_dump(db.connection);
    migrations = migrations_dump(db.connection);
    id = text_of(db.connection, "SELECT device_id FROM local_device");
    created = text_of(db.connection, "SELECT created_at FROM local_device");
    // Backdating the stamp lets the last check ask for a strictly later time without sleeping. The
    // texts are ISO 8601 with fixed width, so comparing them as strings compares the times.
    db.connection.exec("UPDATE local_device SET last_opened_at = '2000-01-01T00:00:00.000Z'");
  }
  OpenedDatabase db = open_database(tmp.path());
  EXPECT_EQ(schema_dump(db.connection), schema);
  EXPECT_EQ(migrations_dump(db.connection), migrations);  // no migration ran again
  EXPECT_EQ(text_of(db.connection, "SELECT device_id FROM local_device"), id);
  EXPECT_EQ(text_of(db.connection, "SELECT created_at FROM local_device"), created);
  EXPECT_GT(text_of(db.connection, "SELECT last_opened_at FROM local_device"), "2000-01-01T00:00:00.000Z");
}

// The directories differ in path, and the second does not exist beforehand, so nothing of the
// path, the time or the device may find its way into the schema text.
TEST(OpenDatabase, SchemaTextIsTheSameOnEveryRun) {
  TempDir a, b;
  std::filesystem::path pb = b.path() / "second";
  OpenedDatabase first = open_database(a.path());
  OpenedDatabase second = open_database(pb);
  EXPECT_EQ(schema_dump(second.connection), schema_dump(first.connection));
}

// Earlier builds registered a live row under the empty key without a file for each virtual book; the
// open removes that row (and its push state) and leaves every other row, the empty key's included when
// it is deleted or has a file.
TEST(OpenDatabase, RemovesTheLiveBlobRowOfTheEmptyKeyWithoutAFile) {
  // Each case differs from the first in one column, which shows that both conditions, not deleted
  // and no file, are needed for the row to go.
  const struct {
    const char* rule;
    const char* row;  // the empty key's row: storage_uri, deleted_at
    std::int64_t rows_after;
  } cases[] = {
      {"live, no file", "NULL, NULL", 0},
      {"deleted, no file", "NULL, '2024-01-02T00:00:00.000Z'", 1},
      {"live, with a file", "'blobs/x', NULL", 1},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    {
      OpenedDatabase db = open_database(tmp.path());
      // The case's text is spliced in as two SQL values: the first case gives ('', 'other', NULL,
      // NULL, '2024-01-01T00:00:00.000Z'). The bookfile row is just as live and without a file, so
      // its survival shows that the key matters too.
      db.connection.exec(std::string("INSERT INTO blob_objects (key, kind, storage_uri, deleted_at, created_at) "
                                     "VALUES ('', 'other', ") + c.row + ", '2024-01-01T00:00:00.000Z'), "
                                     "('bookfile:b1', 'bookfile', NULL, NULL, '2024-01-01T00:00:00.000Z')");
      db.connection.exec("INSERT INTO blob_sync_state (blob_key, updated_at) VALUES ('', '2024-01-01T00:00:00.000Z')");
    }
    // The rows were added after the first open had finished, so it is this second open that has to
    // clean up.
    OpenedDatabase db = open_database(tmp.path());
    EXPECT_EQ(integer_of(db.connection, "SELECT COUNT(*) FROM blob_objects WHERE key = ''"), c.rows_after) << c.rule;
    // The same expected count serves both tables: the push state goes with its blob row and stays
    // when the row stays.
    EXPECT_EQ(integer_of(db.connection, "SELECT COUNT(*) FROM blob_sync_state WHERE blob_key = ''"), c.rows_after)
        << c.rule;
    EXPECT_EQ(integer_of(db.connection, "SELECT COUNT(*) FROM blob_objects WHERE key = 'bookfile:b1'"), 1) << c.rule;
  }
}

// ---- the index of the change-feed trigger's look-ups --------------------------------------------------

bool has_aggregate_index(sql::Connection& conn) {
  // Looks at name, kind and table only. The indexed columns are compared by the caller through the
  // stored SQL text.
  return integer_of(conn,
                    "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = "
                    "'ix_domain_events_aggregate_id_type' AND tbl_name = 'domain_events'") == 1;
}

TEST(OpenDatabase, AddsTheAggregateIndexAfterTheMigrations) {
  TempDir tmp;
  std::string trigger;
  {
    // A database as an earlier build left it: fully migrated, without the index.
    OpenedDatabase db = open_database(tmp.path());
    db.connection.exec("DROP INDEX ix_domain_events_aggregate_id_type");
    trigger = text_of(db.connection, "SELECT sql FROM sqlite_schema WHERE name = 'capability_change_event_insert'");
  }
  OpenedDatabase db = open_database(tmp.path());
  EXPECT_TRUE(has_aggregate_index(db.connection));
  // The comparison is by exact text, so swapping the two columns fails it. aggregate_id has to
  // come first for the look-ups by aggregate checked further down.
  EXPECT_EQ(text_of(db.connection, "SELECT sql FROM sqlite_schema WHERE name = 'ix_domain_events_aggregate_id_type'"),
            "CREATE INDEX ix_domain_events_aggregate_id_type ON domain_events (aggregate_id, type)");
  // Not a migration: the schema version stays, and the trigger is the one the migrations wrote.
  EXPECT_EQ(integer_of(db.connection, "SELECT MAX(version) FROM schema_migrations"), 53);
  EXPECT_EQ(text_of(db.connection, "SELECT sql FROM sqlite_schema WHERE name = 'capability_change_event_insert'"),
            trigger);
  // A database that has it already keeps it as it is.
  ensure_event_aggregate_index(db.connection);
  EXPECT_TRUE(has_aggregate_index(db.connection));
}

TEST(OpenDatabase, AddsThePluginDocumentUsageIndexAfterTheMigrations) {
  TempDir tmp;
  {
    // A database as an earlier build left it, with documents already stored.
    OpenedDatabase db = open_database(tmp.path());
    db.connection.exec("DROP INDEX ix_plugin_documents_usage");
    // The first document's JSON is a quoted é: 3 characters but 4 bytes in UTF-8. The index
    // expression casts to BLOB so that length counts bytes. The second row's collection starts
    // with an underscore, which the index's GLOB '[a-z0-9]*' leaves out.
    db.connection.exec(
        "INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at) VALUES "
        "('p', 'words', 'a', '\"\xC3\xA9\"', 'now'), ('p', '_host_assets', 'b', '{}', 'now')");
  }
  OpenedDatabase db = open_database(tmp.path());
  EXPECT_EQ(text_of(db.connection, "SELECT sql FROM sqlite_schema WHERE name = 'ix_plugin_documents_usage'"),
            "CREATE INDEX ix_plugin_documents_usage ON plugin_documents (plugin_id, length(CAST(json AS BLOB))) "
            "WHERE collection GLOB '[a-z0-9]*'");
  EXPECT_EQ(integer_of(db.connection, "SELECT MAX(version) FROM schema_migrations"), 53);
  // Built over the rows that were there: the counted one only.
  EXPECT_EQ(integer_of(db.connection, "SELECT count(*) FROM plugin_documents INDEXED BY ix_plugin_documents_usage "
                                      "WHERE plugin_id = 'p' AND collection GLOB '[a-z0-9]*'"),
            1);
  // A database that has it already is opened as it is.
  db = open_database(tmp.path());
  EXPECT_EQ(integer_of(db.connection, "SELECT count(*) FROM sqlite_schema WHERE name = 'ix_plugin_documents_usage'"),
            1);
}

TEST(OpenDatabase, AddsTheBookEventIndexesAfterTheMigrations) {
  TempDir tmp;
  {
    OpenedDatabase db = open_database(tmp.path());
    db.connection.exec("DROP INDEX ix_domain_events_book_lifecycle");
    db.connection.exec("DROP INDEX ix_domain_events_aggregate_hlc");
  }
  OpenedDatabase db = open_database(tmp.path());
  EXPECT_EQ(text_of(db.connection, "SELECT sql FROM sqlite_schema WHERE name = 'ix_domain_events_book_lifecycle'"),
            "CREATE INDEX ix_domain_events_book_lifecycle ON domain_events (aggregate_type, aggregate_id) WHERE "
            "type IN ('book.imported','book.narrativityClassified','book.merged','book.removed')");
  EXPECT_EQ(text_of(db.connection, "SELECT sql FROM sqlite_schema WHERE name = 'ix_domain_events_aggregate_hlc'"),
            "CREATE INDEX ix_domain_events_aggregate_hlc ON domain_events (aggregate_type, aggregate_id, hlc_wall_ms, "
            "hlc_counter, hlc_device)");
  EXPECT_EQ(integer_of(db.connection, "SELECT MAX(version) FROM schema_migrations"), 53);
  // A database that has them already keeps them as they are.
  const std::string schema = schema_dump(db.connection);
  // Comparing the whole schema, not just these two indexes, also catches a call that changes some
  // other object.
  library::ensure_book_event_indexes(db.connection);
  EXPECT_EQ(schema_dump(db.connection), schema);
}

// Each sub-select of the change-feed trigger that reads `domain_events`, cut out of the stored trigger
// text with NEW's columns as parameters, in the order the trigger runs them.
std::vector<std::string> trigger_event_lookups(sql::Connection& conn) {
  // Works on the trigger text the database really stores, so the plans checked later are those of
  // the live trigger and not of a copy kept in the test. The parentheses are counted as plain
  // characters, with no knowledge of string literals.
  const std::string trigger =
      text_of(conn, "SELECT sql FROM sqlite_schema WHERE name = 'capability_change_event_insert'");
  std::vector<std::string> lookups;
  for (std::size_t from = trigger.find("FROM domain_events AS"); from != std::string::npos;
       from = trigger.find("FROM domain_events AS", from + 1)) {
    // The sub-select is the innermost parenthesis around its FROM.
    std::size_t open = from;
    // Walks back from FROM. A ')' enters a nested call and its '(' leaves it again. In "(SELECT
    // f(x) FROM domain_events AS e)" the ')' of f raises depth to 1, its '(' lowers it to 0, and
    // the next '(' is met at 0 and ends the walk.
    for (int depth = 0; open-- > 0;) {
      if (trigger[open] == ')') ++depth;
      if (trigger[open] == '(' && depth-- == 0) break;
    }
    std::size_t close = open + 1;
    // The same count forwards, starting just inside the opening parenthesis, so the first ')' met
    // at depth 0 is its partner.
    for (int depth = 0; close < trigger.size(); ++close) {
      if (trigger[close] == '(') ++depth;
      if (trigger[close] == ')' && depth-- == 0) break;
    }
    // Leaves out both parentheses: with open at 10 and close at 25 it takes the 14 characters from
    // 11 to 24.
    std::string lookup = trigger.substr(open + 1, close - open - 1);
    // NEW exists only inside a trigger, so the cut-out text could not be prepared without this
    // replacement. No name here is contained in another, and a parameter holds no column name, so
    // the order does not matter and the inner loop ends.
    for (const auto& [column, parameter] :
         {std::pair{"NEW.aggregate_id", "?1"}, std::pair{"NEW.payload_json", "?2"}, std::pair{"NEW.id", "?3"}}) {
      for (std::size_t at = lookup.find(column); at != std::string::npos; at = lookup.find(column, at))
        lookup.replace(at, std::string_view(column).size(), parameter);
    }
    lookups.push_back(std::move(lookup));
  }
  return lookups;
}

std::string query_plan(sql::Connection& conn, const std::string& sql) {
  // Column 3 of an EXPLAIN QUERY PLAN row is the readable description of one step. The parameters
  // can stay unbound because the query itself is not run.
  sql::Statement st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
  std::string plan;
  while (st.step()) plan += std::string(plan.empty() ? "" : "; ") + std::string(st.column_text(3));
  return plan;
}

TEST(OpenDatabase, EveryEventLookupOfTheChangeFeedTriggerSearchesAnIndex) {
  TempDir tmp;
  OpenedDatabase db = open_database(tmp.path());
  struct Case {
    std::string_view lookup;  // what the sub-select finds
    std::string_view index;   // the index its plan must search
  };
  // Matched to the look-ups by position, so the entries must keep the order in which the
  // sub-selects stand in the trigger.
  const std::vector<Case> cases = {
      {"the memory's latest scope, for memory.* events",
       "ix_domain_events_aggregate_id_type (aggregate_id=? AND type=?)"},
      {"the book of the aggregate's creating event", "ix_domain_events_aggregate_id_type (aggregate_id=? AND type=?)"},
      {"the book of the conversation named in the payload",
       "ix_domain_events_aggregate_id_type (aggregate_id=? AND type=?)"},
      {"the previous scope of a revised memory", "ix_domain_events_aggregate_id_type (aggregate_id=? AND type=?)"},
      // Reader overrides have no aggregate to search by: the type index narrows them to the
      // preference changes, whose keys are then read one by one.
      {"the previous reader overrides", "ix_domain_events_type (type=?)"},
  };
  const std::vector<std::string> lookups = trigger_event_lookups(db.connection);
  // Must be an ASSERT: the loop indexes both vectors with the same i. It also fails when the
  // trigger gains or loses a look-up, which then needs its own case above.
  ASSERT_EQ(lookups.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string plan = query_plan(db.connection, lookups[i]);
    EXPECT_NE(plan.find("USING INDEX " + std::string(cases[i].index)), std::string::npos)
        << cases[i].lookup << ": " << plan;
    // SCAN is SQLite's word for reading a whole table or index, so one step of that kind fails the
    // case even if another step uses the expected index.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << cases[i].lookup << ": " << plan;
  }
}

// The virtual machine steps of inserting one event, the trigger's programs included.
int insert_steps(sql::Connection& conn, std::string_view id, std::string_view type, std::string_view aggregate_type,
                 std::string_view aggregate_id, std::string_view payload, std::int64_t wall_ms) {
  sql::Statement st = conn.prepare(
      "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, aggregate_type, aggregate_id, "
      "payload_json, created_at) VALUES (?1, ?2, ?3, 0, 'd', ?4, ?5, ?6, 'now')");
  execute(st, {id, type, wall_ms, aggregate_type, aggregate_id, payload});
  // The statement is new in each call, so its counter holds this one insert. The last argument, 0,
  // reads the counter without resetting it.
  return sqlite3_stmt_status(st.handle(), SQLITE_STMTSTATUS_VM_STEP, 0);
}

TEST(OpenDatabase, AnEventWithoutABookCostsTheSameWhateverTheLogHolds) {
  TempDir tmp;
  OpenedDatabase db = open_database(tmp.path());
  sql::Connection& conn = db.connection;
  std::int64_t wall = 1;
  // Calls differ only in an id of equal length and in the time, so a difference in steps comes
  // from what the log holds and not from the event.
  const auto collection = [&](std::string_view id) {
    return insert_steps(conn, id, "collection.created", "collection", id, R"({"collectionId":"c","name":"Shelf"})",
                        wall++);
  };
  const int on_empty_log = collection("c-1");
  // One transaction around the 2000 inserts spares a commit for each of them.
  conn.exec("BEGIN");
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "h-" + std::to_string(i);
    insert_steps(conn, id, "highlight.created", "highlight", id, R"({"bookId":"b","highlightId":"h"})", wall++);
  }
  conn.exec("COMMIT");
  // Deeper B-trees may cost a step or two more; nothing may follow the number of highlights.
  EXPECT_LT(collection("c-2"), on_empty_log + 50);
  // The same look-up without the index reads every highlight event.
  conn.exec("DROP INDEX ix_domain_events_aggregate_id_type");
  // The counter-check for the limit above: without the index the 2000 highlight events cost at
  // least one step each, which shows that the step count would reveal a scan.
  EXPECT_GT(collection("c-3"), on_empty_log + 2000);
}

TEST(OpenDatabase, DataDirectoryInTheWay) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path());
  std::ofstream(tmp.path() / "file") << "x";
  // The numbers are Linux errno values: 17 is EEXIST, for a file standing where the directory
  // should be, and 20 is ENOTDIR, for a path that leads through a file.
  EXPECT_EQ(error_of([&] { open_database(tmp.path() / "file"); }),
            CommandError("internal", "File exists (os error 17)"));
  EXPECT_EQ(error_of([&] { open_database(tmp.path() / "file" / "below"); }),
            CommandError("internal", "Not a directory (os error 20)"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "quire-mark.db"));
}

TEST(OpenDatabase, FileThatIsNotADatabase) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path());
  // The file has to have content: SQLite takes an empty file for a new database, while this one
  // lacks the header it expects.
  std::ofstream(tmp.path() / "quire-mark.db") << std::string(4096, 'x');
  EXPECT_EQ(error_of([&] { open_database(tmp.path()); }), CommandError("db/error", "file is not a database"));
}

TEST(OpenDatabase, DatabaseLockedByAnotherConnection) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path());
  auto other = sql::Connection::open((tmp.path() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The exclusive transaction stays open to the end of the test, so however long the open waits,
  // it has to give up with the busy error.
  other.exec("CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
  EXPECT_EQ(error_of([&] { open_database(tmp.path()); }), CommandError("db/locked", "database is locked"));
}

TEST(OpenDatabase, ALockHeldForAMomentIsWaitedFor) {
  // Another process reading the file, or checkpointing its log as the last connection, holds a lock for
  // a moment; the start waits for it from its very first statement instead of failing.
  TempDir tmp;
  std::filesystem::create_directories(tmp.path());
  auto other = sql::Connection::open((tmp.path() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // With locking_mode EXCLUSIVE the lock outlives the transaction. That is why the thread below
  // closes the connection after COMMIT: the commit alone would not let the open through.
  other.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
  std::thread release([&] {
    // 300 ms is long enough for the open to run into the lock and far below the 5000 ms busy
    // timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
    other = sql::Connection();
  });
  // The error is stored instead of leaving the test, so that the join below is reached: destroying
  // a thread that is still joinable ends the whole process.
  std::optional<CommandError> failure;
  try {
    OpenedDatabase db = open_database(tmp.path());
  } catch (const CommandError& e) {
    failure = e;
  }
  release.join();
  // The message after << is evaluated only when the check fails, and then failure holds a value,
  // so the dereference is valid.
  EXPECT_FALSE(failure) << failure->display();
}

TEST(OpenDatabase, FailedMigrationFailsTheOpenAndKeepsEarlierOnes) {
  TempDir tmp;
  OpenDatabaseHooks hooks;
  hooks.migrations.replay_identity_events = [](sql::Connection& conn) {
    conn.exec("CREATE TABLE half_done(x)");  // rolled back with the migration
    throw new_app_error("db/error", "replay failed");
  };
  EXPECT_EQ(error_of([&] { open_database(tmp.path(), hooks); }), CommandError("db/error", "replay failed"));
  auto conn = sql::Connection::open((tmp.path() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
  // The hook runs inside migration 33, so 32 is the last one committed. Each migration's commit
  // stands by itself.
  EXPECT_EQ(integer_of(conn, "SELECT MAX(version) FROM schema_migrations"), 32);
  EXPECT_EQ(integer_of(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('half_done', 'user_profile')"), 0);
  EXPECT_EQ(integer_of(conn, "SELECT COUNT(*) FROM local_device"), 0);  // the open stopped before the device

  // A statement of a migration that fails is mapped like any database error; the next open resumes.
  conn.exec("CREATE TABLE identity_consolidation_checkpoint(x)");  // migration 34 creates this table
  // Without the throwing hook migration 33 goes through, and 34 then meets the table created
  // above. The version therefore ends at 33: one step further than before, with the failed one not
  // recorded.
  hooks.migrations.replay_identity_events = nullptr;
  CommandError e = error_of([&] { open_database(tmp.path(), hooks); });
  EXPECT_EQ(e.code, "db/error");
  EXPECT_NE(e.message.find("identity_consolidation_checkpoint"), std::string::npos) << e.message;
  EXPECT_EQ(integer_of(conn, "SELECT MAX(version) FROM schema_migrations"), 33);
}

TEST(OpenDatabase, InterruptedRestoreWithoutRecoveryStopsBeforeMigrations) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "full-restore-v1");
  std::ofstream(tmp.path() / "full-restore-v1" / "ready.json") << "{}";
  // Has to exist before the open, as the record to be checked is written during it.
  log::Capture capture;
  CommandError e = error_of([&] { open_database(tmp.path()); });
  EXPECT_EQ(e.code, "internal");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::storage::blobs");
  EXPECT_EQ(records[0].message, "full backup file recovery failed: " + e.display());
  // Opened without SQLITE_OPEN_CREATE, so this also needs the database file to exist already: the
  // open had created it but had not reached the migrations.
  auto conn = sql::Connection::open((tmp.path() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
  EXPECT_EQ(integer_of(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'schema_migrations'"), 0);
}

TEST(OpenDatabase, RestoreRecoveryRunsFirstAndItsErrorPassesUnchanged) {
  TempDir tmp;
  OpenDatabaseHooks hooks;
  // Starts as true so that the check below also fails if the hook is never called.
  bool saw_schema = true;
  hooks.run_full_restore_journal = [&](sql::Connection& conn, const DataDir& dir) {
    EXPECT_EQ(dir.path(), tmp.path());
    saw_schema = integer_of(conn, "SELECT COUNT(*) FROM sqlite_schema") > 0;
    throw new_app_error("backup/incomplete", "restore journal damaged");
  };
  log::Capture capture;
  EXPECT_EQ(error_of([&] { open_database(tmp.path(), hooks); }),
            CommandError("backup/incomplete", "restore journal damaged"));
  EXPECT_FALSE(saw_schema);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "full backup file recovery failed: [backup/incomplete] restore journal damaged");

  // A hook that returns normally counts as a finished recovery, and the same directory then opens
  // in full.
  hooks.run_full_restore_journal = [](sql::Connection&, const DataDir&) {};
  EXPECT_NO_THROW(open_database(tmp.path(), hooks));
}

// ---- Db and the local device ------------------------------------------------------------------------

TEST(Db, FaultPoisonsTheLock) {
  Db db(sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  EXPECT_EQ(error_of([&] { db.with([](sql::Connection&) -> int { throw new_app_error("db/error", "ordinary"); }); }),
            CommandError("db/error", "ordinary"));
  EXPECT_FALSE(db.poisoned());
  // An exception other than CommandError counts as a fault. It reaches the caller unchanged but
  // leaves the lock poisoned, so the next call is refused although its own body would succeed.
  EXPECT_THROW(db.with([](sql::Connection&) -> int { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_TRUE(db.poisoned());
  EXPECT_EQ(error_of([&] { db.with([](sql::Connection&) { return 1; }); }), db_error_poisoned());
}

class LocalDevice : public ::testing::Test {
 protected:
  // Must be declared before db: members are built in this order, and db's initialiser needs the
  // path. Destruction runs the other way round, so the database goes before its directory.
  TempDir tmp;
  Db db{open_database(tmp.path()).connection};
  LocalDeviceInfo get() { return db.with([](sql::Connection& c) { return read_local_device_info(c); }); }
  void exec(std::string_view sql) { db.with([&](sql::Connection& c) { c.exec(sql); }); }
};

TEST_F(LocalDevice, GetWithoutStamps) {
  exec("UPDATE local_device SET last_opened_at = '2000-01-01T00:00:00.000Z'");
  LocalDeviceInfo info = get();
  EXPECT_EQ(info.device_id, db.with([](sql::Connection& c) { return text_of(c, "SELECT device_id FROM local_device"); }));
  // With no events and no checkpoints there is no newest stamp, and both fields are written as
  // null, not left out.
  EXPECT_EQ(json::encode_json_text(info),
            R"({"deviceId":")" + info.device_id + R"(","lastHlcWallMs":null,"lastHlcCounter":null})");
  // The command stamps the row like every other call.
  EXPECT_GT(db.with([](sql::Connection& c) { return text_of(c, "SELECT last_opened_at FROM local_device"); }),
            "2000-01-01T00:00:00.000Z");
}

TEST_F(LocalDevice, NewestStampOverEventsAndCheckpoints) {
  // Stamps compare by wall time, then by counter. 999 loses to 1000 despite its counter of 9, and
  // among the two at 1000 the checkpoint's 7 beats 5, although the event's device 'zz' sorts after
  // 'aa'. The result is 1000 and 7.
  exec(R"(INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at)
          VALUES ('e1', 'test.a', 1000, 5, 'zz', '{}', 'now'), ('e2', 'test.a', 999, 9, 'aa', '{}', 'now');
          INSERT INTO projection_checkpoints (blob_key, schema_version, hlc_wall_ms, hlc_counter, hlc_device,
                                              event_count, byte_size, origin, created_at)
          VALUES ('snapshot:1', 1, 1000, 7, 'aa', 2, 10, 'local', 'now');)");
  LocalDeviceInfo info = get();
  EXPECT_EQ(info.last_hlc_wall_ms, 1000);
  EXPECT_EQ(info.last_hlc_counter, 7);
}

TEST_F(LocalDevice, ReadFailureIsInternalAndWriteFailureIsMapped) {
  db.with([](sql::Connection& c) {
    // query_only lets reads pass and refuses writes, which singles out the write half of
    // ensure_local_device. It has to be switched off again before the DROP, which is a write as
    // well.
    c.exec("PRAGMA query_only = 1");
    EXPECT_EQ(error_of([&] { ensure_local_device(c); }),
              CommandError("db/error", "attempt to write a readonly database"));
    c.exec("PRAGMA query_only = 0; DROP TABLE local_device;");
    EXPECT_EQ(error_of([&] { ensure_local_device(c); }), CommandError("internal", "no such table: local_device"));
  });
}

TEST_F(LocalDevice, EmptiedTableGetsANewId) {
  const std::string before = get().device_id;
  exec("DELETE FROM local_device");
  const std::string after = db.with([](sql::Connection& c) { return ensure_local_device(c); });
  EXPECT_NE(after, before);
  // Reading the same id again shows that the new one was stored and not just returned.
  EXPECT_EQ(get().device_id, after);
}

}  // namespace
}  // namespace qm::db
