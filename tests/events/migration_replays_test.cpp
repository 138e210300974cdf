// The replays three schema migrations run, through the real migration runner: a database is migrated
// to the version before, given events, and migrated on with the replay hooks filled in.
#include "events/migration_replays.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "app/projection_wiring.h"
#include "core/sqlite.h"
#include "support/event_test_support.h"
#include "db/query.h"
#include "db/schema.h"
#include "db/sql_functions.h"

namespace qm::events {
namespace {

using testing::error_of;
using testing::TempDir;

// Members are destroyed in reverse order, so the connection closes before the directory object
// goes away. Keep `dir` first.
struct MigratingDatabase {
  TempDir dir;
  sql::Connection conn;
  db::MigrationSeams seams;

  explicit MigratingDatabase(std::int64_t version) {
    std::filesystem::create_directories(dir.path());
    conn = sql::Connection::open((dir.path() / "m.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db::register_sql_functions(conn);
    // Climbs to the starting version with the seams not yet filled. The replay hooks go in only
    // afterwards, so they take part in `migrate_to` alone, once the test has stored its events.
    db::run_schema_migrations(conn, version, seams);
    app::fill_migration_replays(seams);
  }
  void migrate_to(std::int64_t version) { db::run_schema_migrations(conn, version, seams); }
  std::int64_t version() { return db::current_schema_version(conn); }

  // Writes the log row directly, so no projection changes until a migration replays it. Counter
  // and device are fixed, which leaves the wall time to order the events. The fixed `created_at`
  // can show up again in projected columns.
  void event(std::string_view id, std::string_view type, std::int64_t wall_ms, std::string_view payload) {
    auto st = conn.prepare(
        "INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at) "
        "VALUES (?1, ?2, ?3, 0, 'd', ?4, '2026-01-01T00:00:00.000Z')");
    st.bind(1, id).bind(2, type).bind(3, wall_ms).bind(4, payload).run();
  }
  void book(std::string_view id) {
    auto st = conn.prepare(
        "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
        "VALUES (?1, 't', 'a', 'epub', 'f.epub', 1, '2020-01-01T00:00:00.000Z', '2020-01-01T00:00:00.000Z')");
    st.bind(1, id).run();
  }
  // Gives each row as one text with columns joined by `|`. Reals are cut to whole numbers, so a
  // stored 40.0 reads as "40", and a fraction would be lost in the comparison.
  std::vector<std::string> rows(std::string_view sql) {
    auto st = db::prepare_statement(conn, sql);
    return db::query_rows(st, {}, [](const db::Row& r) {
      std::string out;
      for (int i = 0; i < r.column_count(); ++i) {
        if (i > 0) out += '|';
        if (r.type(i) == SQLITE_NULL) out += "NULL";
        else if (r.type(i) == SQLITE_INTEGER) out += std::to_string(r.integer(i));
        else if (r.type(i) == SQLITE_FLOAT) out += std::to_string(static_cast<std::int64_t>(r.real(i)));
        else out += r.text(i);
      }
      return out;
    });
  }
};

TEST(MigrationReplays, LogWithoutIdentityOrBundleEventsIsReadAndMarkedStaleWhenIncomplete) {
  MigratingDatabase db(32);
  // Neither event belongs to the replays under test: one has an unprojected type, the other opens
  // a book that does not exist.
  db.event("e1", "test.unprojected", 10, "{}");
  db.event("e2", "book.opened", 20, R"({"bookId":"nope"})");
  // The log must be marked incomplete before the step to 33, since that is what makes the
  // migration set `projections_stale`.
  db.conn.exec("INSERT INTO sync_profile (id, log_complete, updated_at) VALUES (1, 0, 't')");
  db.migrate_to(33);
  EXPECT_EQ(db.version(), 33);
  EXPECT_EQ(db.rows("SELECT projections_stale FROM sync_profile"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(migrate_replay_identity_events(db.conn), 2u);  // every event read, none applied

  // Clears the flag as well as completing the log, so the 0 read after version 35 proves that the
  // second replay did not raise it again.
  db.conn.exec("UPDATE sync_profile SET projections_stale = 0, log_complete = 1");
  db.migrate_to(35);
  EXPECT_EQ(db.version(), 35);
  EXPECT_EQ(db.rows("SELECT projections_stale FROM sync_profile"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(migrate_replay_context_bundle_events(db.conn), 2u);
}

TEST(MigrationReplays, ReadingProgressKeepsTheFurthestPosition) {
  MigratingDatabase db(52);
  db.book("keep");
  db.book("plain");
  // The alias has to be in place before the migration, because the replay resolves `merged` to
  // `keep` through it.
  db.conn.exec("INSERT INTO book_aliases (merged_id, keep_id) VALUES ('merged', 'keep')");
  // A progress on the merged id lands on the kept book.
  db.event("e1", "book.progressed", 1000, R"({"bookId":"merged","progressPercent":40})");
  // A session without a progress object changes nothing, even without a bookId.
  db.event("e2", "book.sessionRecorded", 2000, R"({"ms":5})");
  // A fractional endedAt falls back to the event's wall ms.
  db.event("e3", "book.sessionRecorded", 3000,
           R"({"bookId":"plain","endedAt":1.5,"ms":5,"progress":{"progressPercent":10}})");
  db.event("e4", "book.progressed", 4000, R"({"bookId":"keep","progressPercent":20})");  // not further
  // All book changes happen in this step; until now the events were only rows in the log.
  db.migrate_to(53);
  EXPECT_EQ(db.version(), 53);
  // For `keep`, 40 percent at 1000 stands because the later 20 is not further, and its opening
  // time is the event's `created_at`. For `plain`, the fallback to wall time 3000 gives both the
  // observed time and three seconds past the epoch.
  EXPECT_EQ(db.rows("SELECT id, progress_percent, progress_observed_at, last_opened_at FROM books ORDER BY id"),
            (std::vector<std::string>{"keep|40|1000|2026-01-01T00:00:00.000Z",
                                      "plain|10|3000|1970-01-01T00:00:03.000Z"}));
  // The reading time of the sessions is not redone.
  EXPECT_EQ(db.rows("SELECT COUNT(*) FROM reading_time_totals"), (std::vector<std::string>{"0"}));
}

TEST(MigrationReplays, AProgressWithoutBookIdEndsTheMigration) {
  MigratingDatabase db(52);
  db.event("e1", "book.progressed", 1000, R"({"progressPercent":40})");
  // The replay's own error reaches the caller of the migration, naming the event type and the
  // field.
  EXPECT_EQ(error_of([&] { db.migrate_to(53); }),
            CommandError("internal", "event book.progressed: missing required field `bookId`"));
  EXPECT_EQ(db.version(), 52);  // rolled back
}

}  // namespace
}  // namespace qm::events
