/*
 * Checks record_restore_facts, which brings the derived tables of a candidate database into a
 * target and logs them as backup events: chunk events carrying the rows and one manifest event.
 * derived_rows reads those tables in a form two databases can be compared by, stored_facts reads
 * the events back, and FactDatabases supplies a fresh pair of databases. Each test opens the write
 * transaction itself, because events and rows must be committed or dropped together. error_of
 * turns a thrown error into a value, so a refusal is compared like any other result.
 */
#include "restore/facts/fact_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.h"
#include "db/database.h"
#include "db/local_device.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "events/event_row.h"
#include "restore/facts/fact_chunks.h"
#include "restore/facts/fact_tables.h"
#include "support/headless_peer.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

// Stands in for the callback that may cancel the work, for the runs that are meant to go through
// to their end.
const auto unchecked = [] {};

// The rows of the nineteen tables as the facts carry them (the columns a fact names, the row filter),
// each value in its storage class, in key order.
using TableRows = std::vector<std::vector<sql::Value>>;
std::vector<TableRows> derived_rows(sql::Connection& conn) {
  std::vector<TableRows> out;
  for (const DerivedTable& derived : kDerivedTables) {
    // The last argument is false for the columns to read and true for the key columns, which serve
    // here for the ORDER BY alone.
    const auto columns = derived_table_columns(conn, derived, false);
    const auto keys = derived_table_columns(conn, derived, true);
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + db::quote_sql_identifier(columns[i]);
    // A table without a row filter gets WHERE 1, which holds for each row, so both kinds of table
    // use the same statement shape.
    sql += " FROM " + db::quote_sql_identifier(derived.table) + " WHERE " + std::string(derived.row_filter.value_or("1")) +
           " ORDER BY ";
    // Without an ORDER BY, SQLite may return the same rows in another order, and comparing two
    // databases as vectors would fail for equal tables.
    for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? "," : "") + db::quote_sql_identifier(keys[i]);
    auto st = conn.prepare(sql);
    TableRows rows;
    while (st.step()) {
      std::vector<sql::Value> row;
      for (int i = 0; i < st.column_count(); ++i) row.push_back(st.column_value(i));
      rows.push_back(std::move(row));
    }
    out.push_back(std::move(rows));
  }
  return out;
}

// Returns the first column of the first row as an integer, so it can also read a single stored
// value, such as the seq of one message.
std::int64_t count(sql::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
}

// A candidate with rows in every derived table: texts that are not UTF-8, a blob in a text column, reals,
// a row longer than a chunk, and a failed message that the facts leave alone.
constexpr std::string_view kCandidateRows = R"sql(
  INSERT INTO onboarding_receipts VALUES ('local','s1','h','r1','["m1"]');
  INSERT INTO context_bundles VALUES ('v1','reading','book','b1','{}','2024-01-01T00:00:00.000Z','ev1');
  INSERT INTO context_bundle_items VALUES ('v1',0,'memory','m1','r'),('v1',1,'book','b1','r2');
  INSERT INTO entities VALUES ('en1','person','Ada','t','t','ev2');
  INSERT INTO entity_aliases VALUES ('en1','Countess','t');
  INSERT INTO entity_redirects VALUES ('en0','en1','t','ev3');
  INSERT INTO user_profile VALUES ('local','Reader',NULL,'{"a":1}','t','t','ev4');
  INSERT INTO books (id,title,author,format,file_name,mime_type,file_size,created_at,updated_at,progress_percent,starred)
    VALUES ('b1','T','A','epub','f.epub',NULL,12,'t','t',0.25,1),('b2',CAST(x'c328ff' AS TEXT),'B','pdf','g.pdf','application/pdf',9,'t','u',1,0);
  INSERT INTO collections VALUES ('c1','Shelf','t');
  INSERT INTO annotations (id,book_id,type,text,content,created_at,updated_at) VALUES ('a1','b1','note','txt','body','t','t');
  INSERT INTO ai_conversations VALUES ('conv1','2024-01-01','2024-02-01',NULL);
  INSERT INTO ai_messages (id,conversation_id,role,seq,content,created_at,parts_json,error)
    VALUES ('msg1','conv1','user',4,'hi','t','[1]',NULL),('msg2','conv1','assistant',5,'no','t',NULL,'boom');
  INSERT INTO memories VALUES ('m1','global','fact','likes maps',-1.5e-300,2,0,'active','t','t');
  INSERT INTO reading_time_totals VALUES ('b1',1000,1700000000000,NULL);
  INSERT INTO reading_time_daily VALUES ('b1','2024-01-01',1000);
  INSERT INTO reading_time_hourly VALUES ('b1',13,-9223372036854775808);
  INSERT INTO synced_preferences VALUES ('theme',x'00ff','t');
  INSERT INTO book_aliases VALUES ('b0','b1');
  INSERT INTO chapter_digests (book_id,chapter_index,summary,updated_at) VALUES ('b1',0,printf('%.20000c','s'),'t');
)sql";

// What the target holds before the restore: rows the facts delete, and a failed message they keep.
constexpr std::string_view kTargetRows = R"sql(
  INSERT INTO collections VALUES ('old','Old','t');
  INSERT INTO books (id,title,author,format,file_name,file_size,created_at,updated_at) VALUES ('b9','Gone','X','epub','x',1,'t','t');
  INSERT INTO ai_conversations VALUES ('conv1','2023-01-01','2023-06-01',NULL);
  INSERT INTO ai_messages (id,conversation_id,role,seq,content,created_at,error)
    VALUES ('old-msg','conv1','user',0,'x','t',NULL),('failed','conv1','user',1,'y','t','err');
)sql";

TEST(RestoreFacts, ALogRebuildReproducesTheRestoredTables) {
  TempDir root;
  TempDir candidate_dir;
  const std::filesystem::path data_dir = shell::testing::peer_data_dir(root.path());
  db::OpenedDatabase candidate = db::open_database(candidate_dir.path());
  candidate.connection.exec(kCandidateRows);
  // Read from the candidate before the restore, these rows are what both the target after its
  // COMMIT and the database after the log rebuild must equal.
  const std::vector<TableRows> restored = derived_rows(candidate.connection);
  RestoreFactsResult result;
  {
    // The target lives only in this block, so its connection is closed before the peer opens the
    // same data directory.
    db::OpenedDatabase target = db::open_database(data_dir);
    target.connection.exec(kTargetRows);
    target.connection.exec("BEGIN IMMEDIATE");
    result = record_restore_facts(target.connection, candidate.connection, unchecked);
    target.connection.exec("COMMIT");
    EXPECT_EQ(derived_rows(target.connection), restored);
    // The failed message was neither deleted nor written; a new conversation's rows keep their own.
    EXPECT_EQ(count(target.connection, "SELECT COUNT(*) FROM ai_messages WHERE id='failed'"), 1);
    EXPECT_EQ(count(target.connection, "SELECT COUNT(*) FROM ai_messages WHERE id='msg2'"), 0);
    // The candidate has seq 4 for this message and the target 0, yet the table comparison above
    // holds, so seq is not among the columns derived_rows reads.
    EXPECT_EQ(count(target.connection, "SELECT seq FROM ai_messages WHERE id='msg1'"), 0);
    // The join counts just the events that have a pending sync row, so a fact logged without one
    // makes the count fall short. The 1 added to the chunks is the manifest.
    EXPECT_EQ(count(target.connection,
                    "SELECT COUNT(*) FROM domain_events d JOIN event_sync_state s ON s.event_id=d.id "
                    "WHERE d.aggregate_type='backup' AND s.push_state='pending'"),
              static_cast<std::int64_t>(result.chunks + 1));
  }
  // Nineteen tables give one row each, and context_bundle_items and books a second one: 19 + 2 =
  // 21. The failed msg2 is not counted.
  EXPECT_EQ(result.rows, 21u);
  EXPECT_GE(result.chunks, 2u);  // the long summary crosses a chunk boundary

  {
    // The peer is gone at the end of this block, before the database is opened again to read what
    // the rebuild left.
    shell::testing::HeadlessPeer peer(root.path());
    const nlohmann::json reply = peer.call("rebuild_projections");
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  }
  db::OpenedDatabase rebuilt = db::open_database(data_dir);
  EXPECT_EQ(derived_rows(rebuilt.connection), restored);
}

// The facts of one restore as the log holds them.
struct StoredFacts {
  std::vector<nlohmann::json> chunk_payloads;
  nlohmann::json manifest;
  std::vector<events::Hlc> stamps;
};
// Sorts the events by stamp, so the payloads come in the order they were stamped. The manifest is
// kept apart by its type, while stamps holds those of chunks and manifest alike. With no backup
// events the manifest stays a null JSON value.
StoredFacts stored_facts(sql::Connection& conn) {
  StoredFacts out;
  auto st = conn.prepare(
      "SELECT type,payload_json,hlc_wall_ms,hlc_counter,hlc_device FROM domain_events WHERE aggregate_type='backup' "
      "ORDER BY hlc_wall_ms,hlc_counter");
  while (st.step()) {
    auto payload = nlohmann::json::parse(st.column_text(1));
    if (st.column_text(0) == "backup.restored") {
      out.manifest = payload;
    } else {
      out.chunk_payloads.push_back(payload);
    }
    out.stamps.push_back({st.column_int64(2), st.column_int64(3), std::string(st.column_text(4))});
  }
  return out;
}

// The directories are declared before the databases because members are initialised in order and
// destroyed in reverse: the paths exist when the databases open, and the connections close before
// the directories go.
struct FactDatabases {
  TempDir target_dir;
  TempDir candidate_dir;
  db::OpenedDatabase target = db::open_database(target_dir.path());
  db::OpenedDatabase candidate = db::open_database(candidate_dir.path());
  sql::Connection& conn = target.connection;

  // Runs the facts in a transaction that is rolled back after `inspect`.
  CommandError run(const std::function<void()>& inspect = [] {}) {
    conn.exec("BEGIN IMMEDIATE");
    const CommandError err = error_of([&] { record_restore_facts(conn, candidate.connection, unchecked); });
    // Runs after a refusal too, since error_of has caught the error by now, so a test can look at
    // what a failed call left in the open transaction.
    inspect();
    // Puts the target back as it was, which lets one test call run several times on the same pair
    // of databases.
    conn.exec("ROLLBACK");
    return err;
  }
};

// With nothing to carry there is still a manifest, so the log shows a restore that left the tables
// empty.
TEST(RestoreFacts, EmptyTablesGiveAManifestOfNoChunks) {
  FactDatabases d;
  EXPECT_EQ(d.run([&] {
    const StoredFacts facts = stored_facts(d.conn);
    EXPECT_TRUE(facts.chunk_payloads.empty());
    EXPECT_EQ(facts.manifest["chunks"], 0);
    EXPECT_EQ(facts.manifest["format"], 1);
    EXPECT_EQ(facts.manifest["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }),
            testing_support::kNoError);
}

TEST(RestoreFacts, AFactTextOfExactlyOneChunk) {
  FactDatabases d;
  // One row whose line is adjusted to 16,384 bytes: its id grows by 4 Base64 characters per 3 bytes and
  // its total by one digit at a time.
  auto text_size = [&](std::size_t id_bytes, int digits) {
    // Drops the row of the previous call, so the measured text holds a single line.
    d.candidate.connection.exec("DELETE FROM reading_time_totals");
    auto st = d.candidate.connection.prepare("INSERT INTO reading_time_totals VALUES (?1,?2,NULL,NULL)");
    // The total is a 1 followed by digits - 1 zeros: 1 digit gives 1, 4 digits give 1000.
    st.bind(1, std::string(id_bytes, 'b')).bind(2, static_cast<std::int64_t>(std::stoll("1" + std::string(digits - 1, '0'))));
    st.run();
    std::size_t size = 0;
    // Measures by running the real writer and adding up the decoded chunk sizes; the rollback in
    // run makes the next measurement start afresh.
    d.run([&] {
      for (const auto& chunk : stored_facts(d.conn).chunk_payloads)
        size += base64_decode(chunk["data"].get<std::string>())->size();
    });
    return size;
  };
  const std::size_t base = text_size(3, 1);
  const std::size_t gap = 16384 - base;
  // Whole fours of the gap go to the id and the remainder of 0 to 3 to the digits. A gap of 16,303
  // gives 3 + 3 * 4075 = 12,228 id bytes and 1 + 3 = 4 digits, growing the text by 16,300 + 3.
  // Starting at 3 bytes keeps the id free of Base64 padding.
  const std::size_t id_bytes = 3 + 3 * (gap / 4);
  const int digits = 1 + static_cast<int>(gap % 4);
  // Confirms the arithmetic, and leaves the fitted row in the candidate for the run below.
  ASSERT_EQ(text_size(id_bytes, digits), 16384u);
  EXPECT_EQ(d.run([&] {
    const StoredFacts facts = stored_facts(d.conn);
    // A full chunk must not be followed by an empty second one. A failing ASSERT returns from this
    // lambda only, so run still rolls back.
    ASSERT_EQ(facts.chunk_payloads.size(), 1u);
    EXPECT_EQ(facts.manifest["chunks"], 1);
    EXPECT_EQ(count(d.conn, "SELECT COUNT(*) FROM reading_time_totals"), 1);
  }),
            testing_support::kNoError);
}

TEST(RestoreFacts, StampsFollowTheNewestStampOrTheClock) {
  // A newest stamp ahead of the clock keeps its wall time and counts on, 5 to 6; one behind the
  // clock gives way to the clock's time and the counter starts at 1, not at 8.
  struct Case {
    const char* rule;
    std::int64_t newest_wall;
    std::int64_t newest_counter;
    std::optional<std::int64_t> first_counter;  // none: refused
  } cases[] = {
      {"clock behind the newest stamp", 4102444800000, 5, 6},
      {"clock ahead of the newest stamp", 1000, 7, 1},
      {"counter already at 2^53 - 1", 4102444800000, 9007199254740991, std::nullopt},
  };
  for (const Case& c : cases) {
    FactDatabases d;
    d.candidate.connection.exec("INSERT INTO collections VALUES ('c1','Shelf','t')");
    // This event has no aggregate_type given, so stored_facts does not pick it up; it only sets
    // the stamp that the new ones must exceed.
    auto st = d.conn.prepare(
        "INSERT INTO domain_events (id,type,hlc_wall_ms,hlc_counter,hlc_device,payload_json,created_at) "
        "VALUES ('newest','test.unprojected',?1,?2,'zz-other-device','{}','t')");
    st.bind(1, c.newest_wall).bind(2, c.newest_counter);
    st.run();
    // Fetched before the run to compare with the stamps, which must carry this device and not the
    // one of the newest event.
    const std::string device = db::ensure_local_device(d.conn);
    const CommandError err = d.run([&] {
      const StoredFacts facts = stored_facts(d.conn);
      if (!c.first_counter) {
        // An exhausted counter is refused before any fact is logged, not halfway through the
        // chunks.
        EXPECT_TRUE(facts.stamps.empty()) << c.rule;
        return;
      }
      ASSERT_EQ(facts.stamps.size(), 2u) << c.rule;
      // The bound merely tells the two kinds of case apart: the newest wall time is kept exactly,
      // while a time taken from the clock can only be checked against a lower limit.
      if (c.newest_wall > 2000) EXPECT_EQ(facts.stamps[0].wall_ms, c.newest_wall) << c.rule;
      else EXPECT_GT(facts.stamps[0].wall_ms, 1700000000000) << c.rule;
      EXPECT_EQ(facts.stamps[0].counter, *c.first_counter) << c.rule;
      // One collection makes one chunk, so the second stamp is the manifest's: the same wall time
      // and the next counter, 7 after 6 or 2 after 1.
      EXPECT_EQ(facts.stamps[1], (events::Hlc{facts.stamps[0].wall_ms, *c.first_counter + 1, device})) << c.rule;
    });
    EXPECT_EQ(err, c.first_counter ? testing_support::kNoError
                                   : CommandError("backup/incomplete", "Restore HLC counter exhausted"))
        << c.rule;
  }
}

TEST(RestoreFacts, AnExistingIdentityIsACollision) {
  FactDatabases d;
  // The log keeps what it has and drops the new fact, as it does for any event whose identity it holds.
  d.conn.exec(
      "CREATE TEMP TRIGGER keep_log BEFORE INSERT ON main.domain_events WHEN NEW.type='backup.restored' "
      "BEGIN SELECT RAISE(IGNORE); END");
  // RAISE(IGNORE) skips the insert without an SQL error, so the writer has to notice by itself
  // that its event was not stored. The empty candidate makes the manifest the first event to meet
  // the trigger.
  EXPECT_EQ(d.run(), CommandError("backup/changed", "Restore fact identity collision"));
}

TEST(RestoreFacts, AFailureBeforeCommitLeavesNeitherEventsNorRows) {
  TempDir target_dir;
  TempDir candidate_dir;
  db::OpenedDatabase candidate = db::open_database(candidate_dir.path());
  candidate.connection.exec(kCandidateRows);
  {
    db::OpenedDatabase target = db::open_database(target_dir.path());
    target.connection.exec("BEGIN IMMEDIATE");
    int rows = 0;
    auto cancel_late = [&] {
      // Counts calls of the callback and throws at the fortieth, late enough for chunk events to
      // have been written, as the count below confirms.
      if (++rows == 40) throw CommandError::backup_cancelled("Backup task cancelled");
    };
    EXPECT_EQ(error_of([&] { record_restore_facts(target.connection, candidate.connection, cancel_late); }),
              CommandError("backup/cancelled", "Backup task cancelled"));
    EXPECT_GT(count(target.connection, "SELECT COUNT(*) FROM domain_events WHERE type='backup.restoreChunk'"), 0);
    target.connection.exec("ROLLBACK");
  }
  // A process killed after the facts were applied, before its commit.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Connections are not carried across a fork: the child opens its own.
    auto source = sql::Connection::open((candidate_dir.path() / "quire-mark.db").string(), SQLITE_OPEN_READONLY);
    db::OpenedDatabase target = db::open_database(target_dir.path());
    target.connection.exec("BEGIN IMMEDIATE");
    record_restore_facts(target.connection, source, unchecked);
    // SIGKILL cannot be handled, so no destructor runs and no ROLLBACK is sent: the open
    // transaction is left for SQLite to discard when the database is next opened.
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Had the child ended in another way, the checks below could pass without a kill in
  // mid-transaction having been tested.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  db::OpenedDatabase reopened = db::open_database(target_dir.path());
  EXPECT_EQ(count(reopened.connection, "SELECT COUNT(*) FROM domain_events WHERE aggregate_type='backup'"), 0);
  // The sync rows are written in the same transaction as the events, so none may remain that
  // points to a vanished event.
  EXPECT_EQ(count(reopened.connection, "SELECT COUNT(*) FROM event_sync_state"), 0);
  for (const TableRows& rows : derived_rows(reopened.connection)) EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace qm::restore
