// The data wipe on a real database file: which tables it empties and in which order, what it leaves
// (schema, sequences, markers, a new device id and change-feed epoch), the files it removes, and how each
// half fails.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"
#include "db/data_wipe.h"
#include "db/database.h"
#include "db/local_device.h"
#include "db/query.h"
#include "db/schema.h"
#include "support/test_support.h"

namespace qm::db {
namespace {

using testing_support::error_of;
using testing_support::TempDir;

// A file that not even root may remove while the flag is set; the flag is cleared again on scope end.
class ImmutableFile {
 public:
  // Setting the flag needs a privilege and support from the file system, so it can fail; callers
  // must ask ok() before they rely on the lock.
  explicit ImmutableFile(std::filesystem::path path) : path_(std::move(path)) { ok_ = set(true); }
  ~ImmutableFile() {
    // Clears the flag only if this object set it. A local in a test body ends before the fixture
    // does, so the file is removable again by the time dir is destroyed.
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    // Read-only access is required here: an immutable file cannot be opened for writing, so the
    // flag could otherwise never be cleared.
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    // The flags are read first and written back with one bit changed, which keeps the file's other
    // attributes.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::filesystem::path path_;
  bool ok_ = false;
};

// Reads the whole file, zero bytes included. A file that cannot be opened gives an empty string,
// so a search in a write-ahead log that does not exist simply finds nothing.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a new folder and database. Member order matters: dir must exist before the
// database is opened in it, and conn refers into opened. Destruction runs in reverse, so the
// connection is gone before the folder object.
class DataWipeTest : public ::testing::Test {
 protected:
  TempDir dir;
  OpenedDatabase opened = open_database(dir.path());
  sql::Connection& conn = opened.connection;

  // Returns the first column of the first row, so it suits queries that yield a row, such as
  // counts.
  std::int64_t scalar(const std::string& sql) {
    sql::Statement st = prepare_statement(conn, sql);
    return query_row(st, {}, [](const Row& r) { return r.integer(0); });
  }
  std::string text(const std::string& sql) {
    sql::Statement st = prepare_statement(conn, sql);
    return query_row(st, {}, [](const Row& r) { return r.text(0); });
  }
  std::set<std::string> kv_keys() {
    sql::Statement st = prepare_statement(conn, "SELECT key FROM app_kv");
    auto keys = query_rows(st, {}, [](const Row& r) { return r.text(0); });
    return {keys.begin(), keys.end()};
  }
  // Row counts of every table the wipe selects.
  std::map<std::string, std::int64_t> counts() {
    // Uses the wipe's own table selection, so tables that the wipe skips, such as
    // schema_migrations, do not appear and are checked separately.
    std::map<std::string, std::int64_t> out;
    for (const std::string& t : select_wipe_tables(list_schema_tables(conn)))
      out[t] = scalar("SELECT count(*) FROM " + quote_sql_identifier(t));
    return out;
  }
  // SQLite keeps one row here for each AUTOINCREMENT table that has been written to, with the
  // highest row id used.
  std::map<std::string, std::int64_t> sequences() {
    sql::Statement st = prepare_statement(conn, "SELECT name, seq FROM sqlite_sequence");
    std::map<std::string, std::int64_t> out;
    for (auto& [n, s] : query_rows(st, {}, [](const Row& r) { return std::pair(r.text(0), r.integer(1)); }))
      out[n] = s;
    return out;
  }

  // Rows in the tables whose triggers refill others, the full-text index, settings, a secret, events,
  // a change cursor, and a large block of recognisable text; files in blobs/, secret.key and plugins/.
  void populate() {
    // The book goes in before the annotation that names it in book_id.
    conn.exec(R"(INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at)
                 VALUES ('b1', 'Wiped Title', 'A', 'epub', 'a.epub', 1, 'now', 'now');
               INSERT INTO annotations (id, book_id, type, text, created_at, updated_at)
                 VALUES ('a1', 'b1', 'highlight', 'highlighted words', 'now', 'now');
               INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at)
                 VALUES ('p', 'c', 'd', '{}', 'now');
               INSERT INTO app_kv (key, value_json, updated_at) VALUES
                 ('quire-mark-general-settings', '{"launchAtStartup":true}', 'now'),
                 ('quire-mark-secret:api', '"sealed"', 'now');
               INSERT INTO domain_events (id, type, hlc_wall_ms, hlc_counter, hlc_device, payload_json, created_at)
                 VALUES ('e1', 'book.added', 5, 0, 'dev', '{}', 'now');
               INSERT INTO capability_change_cursors (token, owner, selector, seq, epoch)
                 VALUES ('t', 'web', '{}', 1, 'old');)");
    sql::Statement big = prepare_statement(conn, "INSERT INTO memories (id, scope, kind, content, importance, evidence_count, created_at, updated_at) VALUES ('m1', 'global', 'fact', ?1, 1, 1, 'now', 'now')");
    std::string content;
    // 20,000 times 14 bytes is 280,000 bytes, more than SQLite's largest page of 65,536. The row
    // therefore spills onto overflow pages, whose content could stay readable in the file after a
    // plain delete.
    for (int i = 0; i < 20000; ++i) content += "WIPED-CONTENT-";
    execute(big, {content});
    // The nested folder makes the removal of blobs recursive.
    std::filesystem::create_directories(dir.path() / "blobs" / "nested");
    std::ofstream(dir.path() / "blobs" / "nested" / "bookfile%3Ab1") << "book";
    std::ofstream(dir.path() / "secret.key") << "key";
    std::filesystem::create_directories(dir.path() / "plugins" / "p");
    std::ofstream(dir.path() / "plugins" / "p" / "manifest.json") << "{}";
  }
};

// Ordinary tables keep the order of the input, and three named tables follow in a fixed order:
// context_bundle_source_clock comes first in the input but last in the result. notes_fts_data is
// dropped although its virtual table is listed later, so virtual names must be known before
// filtering. The lower-case "create virtual table" must count too, and a table without SQL must be
// tolerated.
TEST(SelectWipeTablesTest, SkipsEngineTablesAndShadowTablesAndOrdersLateTables) {
  const std::vector<SchemaTable> schema = {
      {"context_bundle_source_clock", "CREATE TABLE context_bundle_source_clock (id)"},
      {"book_removal_cleanup", "CREATE TABLE book_removal_cleanup (x)"},
      {"schema_migrations", "CREATE TABLE schema_migrations (version)"},
      {"books", "CREATE TABLE books (id)"},
      {"notes_fts_data", "CREATE TABLE 'notes_fts_data'(id INTEGER PRIMARY KEY, block BLOB)"},
      {"sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
      {"plugin_document_generations", "CREATE TABLE plugin_document_generations (x)"},
      {"notes_ftsx", "CREATE TABLE notes_ftsx (x)"},  // no "_" after the virtual table's name
      {"notes_fts", "create virtual table notes_fts using fts5(text)"},
      {"memories", "CREATE TABLE memories (id)"},
      {"sqlite_stat1", std::nullopt},
  };
  EXPECT_EQ(select_wipe_tables(schema),
            (std::vector<std::string>{"books", "notes_ftsx", "notes_fts", "memories", "book_removal_cleanup",
                                      "plugin_document_generations", "context_bundle_source_clock"}));
}

TEST_F(DataWipeTest, EmptiesEveryDataTableAndLeavesTheFirstStartState) {
  populate();
  // Device id, epoch and sequences have to be read before the wipe, as it replaces or may advance
  // them.
  const std::string device_before = ensure_local_device(conn);
  const std::string epoch_before = text("SELECT epoch FROM capability_change_state");
  const auto sequences_before = sequences();
  // With no sequences the comparison loop below would pass without checking anything.
  ASSERT_FALSE(sequences_before.empty());
  const std::int64_t migrations = scalar("SELECT count(*) FROM schema_migrations");

  wipe_all_tables(conn, dir.path());

  std::map<std::string, std::int64_t> expected;
  // Takes only the table names from the state after the wipe and expects 0 for each; the three
  // tables that hold rows again are then set by hand.
  for (const auto& [table, n] : counts()) expected[table] = 0;
  expected["app_kv"] = 3;
  expected["local_device"] = 1;
  expected["capability_change_state"] = 1;
  // Compared before ensure_local_device is called again, so the one device row must come from the
  // wipe and not from that call.
  EXPECT_EQ(counts(), expected);
  EXPECT_EQ(kv_keys(), (std::set<std::string>{"quire-mark-migrated-v1", "quire-mark-migrated-memories-v1",
                                              "quire-mark-wipe-webview-pending"}));
  // A single distinct value shows that the three markers all hold 1.
  EXPECT_EQ(text("SELECT group_concat(DISTINCT value_json) FROM app_kv"), "1");
  EXPECT_NE(ensure_local_device(conn), device_before);
  EXPECT_NE(text("SELECT epoch FROM capability_change_state"), epoch_before);
  EXPECT_EQ(scalar("SELECT length(epoch) FROM capability_change_state"), 48);
  // Kept: sequences, the schema and the full-text index's own tables (emptied through the index).
  // (the change-feed rows that triggers added during the wipe moved its counter on; nothing is reset)
  const auto sequences_after = sequences();
  for (const auto& [name, seq] : sequences_before) {
    // Stops here if the name is missing, because at() would throw.
    ASSERT_EQ(sequences_after.count(name), 1u) << name;
    EXPECT_GE(sequences_after.at(name), seq) << name;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM schema_migrations"), migrations);
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'annotations_fts_data'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM annotations_fts WHERE annotations_fts MATCH 'highlighted'"), 0);
  // Files: blobs and the key are gone, plugins stay.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blobs"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "secret.key"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "plugins" / "p" / "manifest.json"));
  // No page of the wiped rows is left in the database file or its write-ahead log.
  for (const char* suffix : {"quire-mark.db", "quire-mark.db-wal"}) {
    // Both files are searched because in write-ahead mode changed pages sit in the log until a
    // checkpoint copies them to the database. The long text covers freed overflow pages, the title
    // a small row that shares its page.
    EXPECT_EQ(file_bytes(dir.path() / suffix).find("WIPED-CONTENT-"), std::string::npos) << suffix;
    EXPECT_EQ(file_bytes(dir.path() / suffix).find("Wiped Title"), std::string::npos) << suffix;
  }
}

TEST_F(DataWipeTest, MissingBlobsAndSecretKeyAreNoError) {
  // Confirms that opening the database does not create the folder, without which the test would
  // prove nothing.
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "blobs"));
  wipe_all_tables(conn, dir.path());
  EXPECT_EQ(kv_keys().size(), 3u);
  // A second wipe runs both halves again.
  const std::string device = ensure_local_device(conn);
  wipe_all_tables(conn, dir.path());
  // A new id shows that the second run did the table half again and did not stop because the
  // markers were already there.
  EXPECT_NE(ensure_local_device(conn), device);
  EXPECT_EQ(kv_keys().size(), 3u);
}

TEST_F(DataWipeTest, LinksAreRemovedWithoutFollowingThem) {
  // Another folder of the data directory, which the wipe leaves alone.
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "keep.txt") << "not ours";
  // First case: blobs itself is the link.
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / "blobs");
  wipe_all_tables(conn, dir.path());
  // symlink_status looks at the link itself. A plain exists() would follow it to elsewhere and
  // report that blobs is still there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "blobs")));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep.txt"));

  std::filesystem::create_directories(dir.path() / "blobs");
  // Second case: a real blobs folder contains the link, so the recursive removal must delete the
  // link and not descend into it.
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / "blobs" / "link");
  wipe_all_tables(conn, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blobs"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep.txt"));
}

TEST_F(DataWipeTest, FailedTableDeleteLeavesTheDatabaseUnchanged) {
  populate();
  // The trigger fires per deleted row, so it needs the memory that populate() added. Rows deleted
  // from other tables before this failure have to come back.
  conn.exec("CREATE TRIGGER refuse BEFORE DELETE ON memories BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // Called before counts(), so that a device row it may add is in both counts.
  const std::string device = ensure_local_device(conn);
  const auto before = counts();
  EXPECT_EQ(error_of([&] { wipe_all_tables(conn, dir.path()); }),
            CommandError("internal", "wiping memories: refused by test"));
  // A transaction left open would take in the statements that follow on this connection.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(ensure_local_device(conn), device);
  // Files are removed only after the tables succeed. A failed delete must therefore not cost any
  // blobs, which the surviving rows still need.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "blobs" / "nested" / "bookfile%3Ab1"));
}

TEST_F(DataWipeTest, FailedMarkerWriteRollsBackWithTheMappedError) {
  populate();
  // Must follow populate(), whose own app_kv rows the trigger would refuse. Here the error keeps
  // the trigger's bare message under db/error, while a failed table delete gives internal with the
  // table's name in front.
  conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON app_kv BEGIN SELECT RAISE(ABORT, 'no markers'); END");
  const auto before = counts();
  EXPECT_EQ(error_of([&] { wipe_all_tables(conn, dir.path()); }), CommandError("db/error", "no markers"));
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(counts(), before);
}

TEST_F(DataWipeTest, LockedBlobFileLeavesTheWipeIncompleteWithTablesEmpty) {
  populate();
  // The lock sits on a file deep inside blobs, so the failure comes from within the recursive
  // removal.
  ImmutableFile locked(dir.path() / "blobs" / "nested" / "bookfile%3Ab1");
  if (!locked.ok()) GTEST_SKIP() << "the file system cannot mark a file immutable";
  EXPECT_EQ(error_of([&] { wipe_all_tables(conn, dir.path()); }),
            CommandError("data/wipe-incomplete",
                         "Local records cleared; cleanup remains pending: removing blobs: Operation not permitted (os error 1)"));
  // The tables are already committed when the file half fails, so nothing is rolled back. The
  // extra quire-mark-wipe-pending key records that cleanup is still owed; after a complete wipe it
  // is absent.
  EXPECT_EQ(kv_keys(), (std::set<std::string>{"quire-mark-migrated-v1", "quire-mark-migrated-memories-v1",
                                              "quire-mark-wipe-pending", "quire-mark-wipe-webview-pending"}));
  // Counts cannot be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(scalar("SELECT count(*) FROM books") + scalar("SELECT count(*) FROM memories"), 0);
}

TEST_F(DataWipeTest, UnremovableSecretKeyIsReportedWithItsContext) {
  // A non-empty folder in place of the key file makes its removal fail with ENOTEMPTY, 39 on
  // Linux, without needing special rights.
  std::filesystem::create_directories(dir.path() / "secret.key" / "inside");
  // This variant returns the incomplete cleanup as a value, where wipe_all_tables throws the same
  // kind of error.
  const auto incomplete = wipe_all_tables_reporting_cleanup(conn, dir.path());
  ASSERT_TRUE(incomplete.has_value());
  EXPECT_EQ(*incomplete,
            CommandError("data/wipe-incomplete",
                         "Local records cleared; cleanup remains pending: removing secret key: Directory not empty (os error 39)"));
  EXPECT_EQ(kv_keys().count("quire-mark-wipe-pending"), 1u);
  // Once the obstacle is gone, a new wipe finishes.
  std::filesystem::remove_all(dir.path() / "secret.key");
  // The retry runs on tables that are already emptied and clears the pending key once the files
  // are gone.
  EXPECT_EQ(wipe_all_tables_reporting_cleanup(conn, dir.path()), std::nullopt);
  EXPECT_EQ(kv_keys().count("quire-mark-wipe-pending"), 0u);
}

TEST_F(DataWipeTest, BlockedLogTruncationIsOnlyLogged) {
  std::mutex mu;
  std::vector<log::Record> records;
  // The sink holds references to mu and records, so it must be removed before they go out of
  // scope.
  const int sink = log::add_sink([&](const log::Record& r) {
    std::lock_guard lock(mu);
    records.push_back(r);
  });
  // A reader on a second connection keeps the log from being reset; the wipe does not wait for it.
  sql::Connection reader = sql::Connection::open((dir.path() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
  reader.exec("BEGIN");
  sql::Statement st = prepare_statement(reader, "SELECT count(*) FROM app_kv");
  // BEGIN alone takes no lock in SQLite; this first read starts the snapshot, which lasts until
  // the ROLLBACK and stops the log from being truncated.
  query_row(st, {}, [](const Row& r) { return r.integer(0); });
  // With no busy timeout the blocked checkpoint gives up at once.
  conn.exec("PRAGMA busy_timeout = 0");

  wipe_all_tables(conn, dir.path());
  reader.exec("ROLLBACK");
  log::remove_sink(sink);
  EXPECT_EQ(kv_keys().size(), 3u);
  std::lock_guard lock(mu);
  // Exactly one record is expected, and the assertion also guards the index below.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "quire_mark_desktop_lib::storage::schema");
  EXPECT_EQ(records[0].message,
            "Truncating the write-ahead log after the data wipe failed: another connection is using it");
}

}  // namespace
}  // namespace qm::db
