// The preflight of a staged backup database: a database of this build passes with its counts; each
// schema and data refusal behind the preflight prefix; the hardened connection as it comes back; a
// cancel and the five-minute limit inside a long statement.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "archive_fixtures.h"
#include "backup/backup_preflight.h"
#include "secrets/sealed_secret.h"

namespace qm::backup::testing {
namespace {

using Change = std::function<void(sql::Connection&)>;

CommandError rejected(std::string_view message) { return preflight_rejected(message); }

// The closure owns the text, so a row can be built from temporary strings and run later. One call
// may hold several statements separated by semicolons.
Change run_sql(std::string sql) {
  return [sql = std::move(sql)](sql::Connection& c) { c.exec(sql); };
}

constexpr std::string_view kEventColumns =
    "INSERT INTO domain_events (id,type,schema_version,hlc_wall_ms,hlc_counter,hlc_device,payload_json,actor_id,"
    "created_at,origin) VALUES ";

// The values are pasted in as SQL in the order of the column list, so text brings its own quotes.
// For example 'e1','t',1,1,0,'d' starts an event with schema version 1, wall time 1, counter 0 and
// device d. The aggregate columns are left out of the insert.
std::string event_row(std::string_view values) { return std::string(kEventColumns) + "(" + std::string(values) + ")"; }

// An event that is sound but for its aggregate columns, given as SQL expressions.
std::string aggregate_event_row(std::string_view type, std::string_view id) {
  return "INSERT INTO domain_events (id,type,schema_version,hlc_wall_ms,hlc_counter,hlc_device,aggregate_type,"
         "aggregate_id,payload_json,actor_id,created_at,origin) VALUES ('e1','t',1,1,0,'d'," +
         std::string(type) + "," + std::string(id) + ",'{}','local','t','user')";
}

// Members are destroyed in reverse order, so the staging area goes before the temporary directory
// it lies in. The cancel flag is shared with the preflight, so a test can raise it during a run.
struct PreflightFixture {
  TempDir root;
  BackupStaging staging{root.path() / "backup-staging-v1"};
  BackupTaskControl cancel = std::make_shared<std::atomic<bool>>(false);

  PreflightedBackup run(const ArchiveParts& parts, TaskClock clock = {}) {
    // Stages a fresh copy of the archive and hands it over. The caller keeps only the parts, so
    // after a throw nothing here still holds the stage directory.
    return preflight_backup_database(stage_archive(staging, parts), cancel, std::move(clock));
  }
};

TEST(BackupPreflight, ADatabaseOfThisBuildPassesWithItsCounts) {
  PreflightFixture f;
  const Bytes key = pattern_bytes(32, 11);
  const std::string sealed = secrets::encrypt_with_prepared_key(key, "an api key");
  const Bytes blob = bytes_of("blob bytes");
  const ArchiveParts parts = archive_parts(
      [&](sql::Connection& c) {
        // The counter 9007199254740991 is 2^53 - 1, the highest one that passes; 2^53 is refused
        // in a later test. The space after the payload's closing brace is allowed.
        c.exec(event_row("'e1','book.imported',1,5,9007199254740991,'d','{} ','local','t','user'"));
        c.exec(event_row("'e2','book.imported',1,6,0,'d','{\"a\":[1]}','local','t','user'"));
        sql::Statement kv = db::prepare_statement(c, "INSERT INTO app_kv (key,value_json,updated_at) VALUES ('quire-mark-secret:ai',?1,'t')");
        db::execute(kv, {sealed});
        // This key lacks the quire-mark-secret: prefix, so the row is not counted as a credential,
        // and its value need not be JSON despite the column's name.
        c.exec("INSERT INTO app_kv (key,value_json,updated_at) VALUES ('plain','not json','t')");
        c.exec("INSERT INTO blob_objects (key,kind,storage_uri,created_at) VALUES ('a b','font','blobs/a%20b','t')");
        // A row with deleted_at set needs no member and is not counted, so two rows give one blob.
        c.exec("INSERT INTO blob_objects (key,kind,storage_uri,created_at,deleted_at) VALUES ('gone','font','blobs/gone','t','t')");
      },
      {{"secret.key", key}, {"blobs/a%20b", blob}, {"plugins/demo/manifest.json", bytes_of(R"({"id":"demo","schemaVersion":3})")},
       {"bundled-plugins/demo/manifest.json", bytes_of(R"({"id":"demo","schemaVersion":1})")}});
  PreflightedBackup checked = f.run(parts);
  EXPECT_EQ(checked.summary.tables, parts.manifest.tables);
  // Programs are counted by place, not by id: demo under plugins and demo under bundled-plugins
  // make 2.
  EXPECT_EQ(checked.summary.counts, (PreflightCounts{.events = 2, .blobs = 1, .credentials = 1, .plugin_programs = 2}));

  // The connection comes back hardened, read-only, in its snapshot, without the probe.
  sqlite3* db = checked.source.handle();
  const std::vector<std::pair<int, int>> limits = {
      {SQLITE_LIMIT_LENGTH, 67'108'864}, {SQLITE_LIMIT_SQL_LENGTH, 262'144}, {SQLITE_LIMIT_COLUMN, 128},
      {SQLITE_LIMIT_EXPR_DEPTH, 64},     {SQLITE_LIMIT_COMPOUND_SELECT, 16}, {SQLITE_LIMIT_VDBE_OP, 1'000'000},
      {SQLITE_LIMIT_ATTACHED, 0},        {SQLITE_LIMIT_WORKER_THREADS, 0}};
  // A new value of -1 makes sqlite3_limit report the current limit without changing it;
  // sqlite3_db_config below follows the same convention.
  for (const auto& [id, value] : limits) EXPECT_EQ(sqlite3_limit(db, id, -1), value) << id;
  const std::vector<std::pair<int, int>> configs = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                                    {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                                    {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
                                                    {SQLITE_DBCONFIG_ENABLE_VIEW, 0}};
  for (const auto& [op, value] : configs) {
    int now = -1;
    ASSERT_EQ(sqlite3_db_config(db, op, -1, &now), SQLITE_OK);
    EXPECT_EQ(now, value) << op;
  }
  // Autocommit is off while a transaction is open, and that open transaction is what holds the
  // snapshot for later reads.
  EXPECT_FALSE(sqlite3_get_autocommit(db));
  EXPECT_THROW(checked.source.exec("INSERT INTO app_kv (key,value_json,updated_at) VALUES ('w','1','t')"), CommandError);
  f.cancel->store(true);  // no probe is left to interrupt a query
  sql::Statement count = db::prepare_statement(checked.source, "SELECT count(*) FROM domain_events");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 2);
}

// One refusal. The change runs on the database while the archive is built, so the manifest counts
// include its rows. The edit runs on the finished parts, which is how a row makes the manifest or
// the raw file bytes disagree with the rest. The members are extra archive entries.
struct RefusalCase {
  std::string name;
  Change change;
  std::function<void(ArchiveParts&)> edit;
  std::vector<ArchiveEntry> members;
  CommandError error;
};

// Only the first failed check shows in the error, so a row must pass the checks that come before
// its own. Each row gets its own staging area, which must be empty after the refusal.
void expect_refusals(const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    PreflightFixture f;
    ArchiveParts parts = archive_parts(c.change, c.members);
    if (c.edit) c.edit(parts);
    EXPECT_EQ(error_of([&] { f.run(parts); }), c.error);
    EXPECT_TRUE(stage_dirs(f.staging.root()).empty());
  }
}

// A page in the middle of the file overwritten with a pattern.
void damage_page(ArchiveParts& parts) {
  // An SQLite header keeps the page size at offset 16, high byte first: 0x10 0x00 gives 4,096.
  const std::size_t page_size = (std::size_t{parts.database[16]} << 8) | parts.database[17];
  const std::size_t pages = parts.database.size() / page_size;
  // The page index counts from zero, so a file of 10 pages has its sixth one overwritten. With two
  // pages or more the first page, which holds the header, stays whole.
  for (std::size_t i = 0; i < page_size; ++i) parts.database[(pages / 2) * page_size + i] = static_cast<std::uint8_t>(i * 7);
}

std::string kv_row(std::string_view key, std::string_view value_json) {
  return "INSERT INTO app_kv (key,value_json,updated_at) VALUES ('" + std::string(key) + "','" + std::string(value_json) +
         "','t')";
}

// The schema 52 row fills the database with bytes that are no database, so its error shows that
// the manifest version is judged before the file is read. In the wal header row, bytes 18 and 19
// are the write and read versions of the file format, where 2 stands for WAL.
TEST(BackupPreflight, RefusesSchemasAndRowsOtherThanThisBuildMakes) {
  // SQLite reserves names that begin with sqlite_, so the stat4 row creates x_stat4 and renames it
  // inside sqlite_schema with writable_schema on. In the real in integer row, 1.5 stays a REAL,
  // since integer affinity converts a real only when nothing is lost; 1.0 would have been stored
  // as an integer.
  const std::vector<RefusalCase> cases = {
      {"schema 52", {}, [](ArchiveParts& p) { p.manifest.schema_version = 52; p.database = bytes_of("never read"); }, {},
       rejected("backup schema is not supported by this build")},
      {"wal header", {}, [](ArchiveParts& p) { p.database[18] = p.database[19] = 2; }, {},
       rejected("backup database must be a self-contained rollback-mode SQLite file")},
      {"extra index", run_sql("CREATE INDEX extra_books_title ON books(title)"), {}, {},
       rejected("unsupported SQLite schema object: extra_books_title")},
      {"view", run_sql("CREATE VIEW extra_view AS SELECT * FROM app_kv"), {}, {},
       rejected("unsupported SQLite schema object: extra_view")},
      {"trigger",
       run_sql("CREATE TRIGGER extra_trigger AFTER INSERT ON app_kv BEGIN DELETE FROM books; END"), {}, {},
       rejected("unsupported SQLite schema object: extra_trigger")},
      {"stat4", run_sql("CREATE TABLE x_stat4(tbl,idx,neq,nlt,ndlt,sample); PRAGMA writable_schema=ON; "
                        "UPDATE sqlite_schema SET name='sqlite_stat4', tbl_name='sqlite_stat4', "
                        "sql='CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)' WHERE name='x_stat4'; "
                        "PRAGMA writable_schema=OFF;"),
       {}, {}, rejected("unsupported SQLite schema object: sqlite_stat4")},
      {"dropped index", run_sql("DROP INDEX ix_books_collection"), {}, {},
       rejected("missing SQLite schema object: ix_books_collection")},
      {"54 migrations", run_sql("INSERT INTO schema_migrations (version,name) VALUES (54,'later')"), {}, {},
       rejected("backup migration history contains unexpected records")},
      {"renamed migration", run_sql("UPDATE schema_migrations SET name='other' WHERE version=7"), {}, {},
       rejected("backup migration history does not match this build")},
      {"real in integer", run_sql(event_row("'e1','t',1,1.5,0,'d','{}','local','t','user'")), {}, {},
       rejected("SQLite row does not match its declared storage type")},
      {"payload brace", run_sql(event_row("'e1','t',1,1,0,'d','{','local','t','user'")), {}, {},
       rejected("invalid persisted JSON in backup")},
      // The engine's reader, which every later read of the column uses, gives up at its 128th level.
      {"a JSON column 200 levels deep",
       run_sql("INSERT INTO synced_preferences (key,value_json,updated_at) VALUES ('secret:ai-api-key-b','" +
               nested_objects(200) + "','t')"),
       {}, {}, rejected("invalid persisted JSON in backup")},
      {"count off by one", {}, [](ArchiveParts& p) { ++p.manifest.tables["books"]; }, {},
       rejected("backup table counts differ from manifest")},
      {"plugin update",
       run_sql("INSERT INTO plugin_update_journal (update_id,plugin_id,baseline_json,phase) VALUES ('u','demo','{}','prepared')"),
       {}, {}, rejected("backup contains an unfinished plugin update")},
      {"orphan reference", run_sql("INSERT INTO event_sync_state (event_id,updated_at) VALUES ('nope','t')"), {}, {},
       rejected("backup contains broken declared references")},
  };
  expect_refusals(cases);

  // A damaged page fails the integrity check, or a read of the check itself.
  PreflightFixture f;
  ArchiveParts parts = archive_parts(run_sql("CREATE TABLE IF NOT EXISTS x(y); DROP TABLE x;"));
  damage_page(parts);
  const CommandError damaged = error_of([&] { f.run(parts); });
  EXPECT_EQ(damaged.code, "backup/invalid-archive");
  // Corruption can surface as the check's own verdict or as SQLite's error text, database disk
  // image is malformed, when a read fails first. Both are accepted.
  EXPECT_TRUE(damaged.message == "backup preflight rejected: backup SQLite integrity check failed" ||
              damaged.message.find("malformed") != std::string::npos)
      << damaged.message;
}

TEST(BackupPreflight, AcceptsAnArchiveWithoutTheIndexesTheOpenAddsLater) {
  PreflightFixture f;
  // The absence of these four indexes is tolerated, while a missing ix_books_collection is refused
  // in the test above.
  const ArchiveParts parts = archive_parts(run_sql(
      "DROP INDEX ix_domain_events_aggregate_id_type; DROP INDEX ix_plugin_documents_usage; "
      "DROP INDEX ix_domain_events_book_lifecycle; DROP INDEX ix_domain_events_aggregate_hlc;"));
  EXPECT_NO_THROW(f.run(parts));
}

// Several limits are pinned from both sides: an aggregate id of 4,096 bytes passes and 4,097 is
// refused, a payload 127 levels deep passes and 200 is refused. A blank origin is refused while a
// blank aggregate type passes. A plugin version of 1.0 fails although 1 passes, so it must be
// written as an integer.
TEST(BackupPreflight, RefusesDataTheRestoreCannotRelyOn) {
  // The blob has 10 bytes, so a recorded size of -1 differs from it. The deleted row records the
  // right size and is refused only because a deleted row registers no member.
  const Bytes blob = bytes_of("0123456789");
  const std::string blob_row = "INSERT INTO blob_objects (key,kind,storage_uri,byte_size,created_at,deleted_at) VALUES ";
  // The engine's reader gives up at its 128th level, whatever the stored JSON is for.
  const CommandError too_deep = rejected("recursion limit exceeded at line 1 column 636");
  // Rows that pass on to a later check carry a second defect, a credential without a key or a chat
  // message without a conversation. Reaching that error proves the first value was accepted. These
  // rows also depend on the order of the checks, events before credentials and virtual books
  // before chat messages, and fail if it changes.
  const std::vector<RefusalCase> cases = {
      {"clock beyond 2^53", run_sql(event_row("'e1','t',1,1,9007199254740992,'d','{}','local','t','user'")), {}, {},
       rejected("invalid event version or logical clock")},
      {"blank origin", run_sql(event_row("'e1','t',1,1,0,'d','{}','local','t','   '")), {}, {},
       rejected("invalid event identity")},
      {"array payload", run_sql(event_row("'e1','t',1,1,0,'d','[]','local','t','user'")), {}, {},
       rejected("event payload must be an object")},
      // The payload is a JSON column too: the schema stage, which runs first, refuses it.
      {"payload 200 levels deep",
       run_sql(event_row("'e1','t',1,1,0,'d','" + nested_objects(200) + "','local','t','user'")), {}, {},
       rejected("invalid persisted JSON in backup")},
      {"aggregate id of 4,097 bytes", run_sql(aggregate_event_row("'book'", "'" + std::string(4097, 'x') + "'")), {}, {},
       rejected("invalid event identity")},
      {"aggregate type holding a NUL", run_sql(aggregate_event_row("'bo'||char(0)||'ok'", "'b1'")), {}, {},
       rejected("invalid event identity")},
      {"blank aggregate type and aggregate id of 4,096 bytes pass on to the next check",
       run_sql(aggregate_event_row("'  '", "'" + std::string(4096, 'x') + "'") + ";" + kv_row("quire-mark-secret:a", "x")),
       {}, {}, rejected("credential key is missing")},
      {"payload 127 levels deep passes on to the next check",
       run_sql(event_row("'e1','t',1,1,0,'d','" + nested_objects(127) + "','local','t','user'") + ";" +
               kv_row("quire-mark-secret:a", "x")),
       {}, {}, rejected("credential key is missing")},
      {"virtual book registry 200 levels deep", run_sql(kv_row("quire-mark-virtual-books", nested_objects(200))), {}, {},
       too_deep},
      {"stored schema version 200 levels deep",
       run_sql(kv_row("quire-mark-plugin-host.schema.demo", nested_objects(200))), {}, {}, too_deep},
      // The open reads a stored schema version as the program review does: its decimal text alone.
      {"stored schema version after a space", run_sql(kv_row("quire-mark-plugin-host.schema.demo", " 3")), {}, {},
       rejected("invalid stored plugin schema version")},
      {"stored schema version before a line end", run_sql(kv_row("quire-mark-plugin-host.schema.demo", "3\n")), {}, {},
       rejected("invalid stored plugin schema version")},
      {"plugin manifest 200 levels deep", {}, {}, {{"plugins/demo/manifest.json", bytes_of(nested_objects(200))}},
       too_deep},
      {"negative size", run_sql(blob_row + "('k','font','blobs/k',-1,'t',NULL)"), {}, {{"blobs/k", blob}},
       rejected("blob registry differs from authenticated member")},
      {"deleted blob's member", run_sql(blob_row + "('k','font','blobs/k',10,'t','t')"), {}, {{"blobs/k", blob}},
       rejected("archive contains unregistered blob members")},
      {"secret without key", run_sql("INSERT INTO app_kv (key,value_json,updated_at) VALUES ('quire-mark-secret:a','x','t')"),
       {}, {}, rejected("credential key is missing")},
      {"plugin version 1.0", {}, {}, {{"plugins/demo/manifest.json", bytes_of(R"({"id":"demo","schemaVersion":1.0})")}},
       rejected("plugin manifest identity or schema version is invalid")},
      // A binding never travels: a virtual book synced from another device has none, and opens.
      {"unbound virtual book passes on to the last check",
       run_sql("INSERT INTO books (id,title,author,format,file_name,file_size,created_at,updated_at) VALUES "
               "('v1','T','A','virtual','f',0,'t','t');"
               "INSERT INTO ai_messages (id,conversation_id,role,seq,content,created_at) VALUES ('m','none','user',1,'hi','t')"),
       {}, {}, rejected("chat message has no conversation")},
      {"orphan message",
       run_sql("INSERT INTO ai_messages (id,conversation_id,role,seq,content,created_at) VALUES ('m','none','user',1,'hi','t')"),
       {}, {}, rejected("chat message has no conversation")},
  };
  expect_refusals(cases);
}

// An SQLite header is 100 bytes long, so 99 is the longest file that cannot hold one.
TEST(BackupPreflight, ADatabaseShorterThanItsHeaderFailsAsAShortRead) {
  // A pipe with no writer put in the database's place reads as a short file too.
  const std::function<void(const std::filesystem::path&)> replacements[] = {
      [](const std::filesystem::path& db) { std::filesystem::resize_file(db, 99); },
      [](const std::filesystem::path& db) {
        // The call to mkfifo fails when the name exists, so the database is removed first. A
        // failed assertion leaves only this lambda, and the loop goes on.
        std::filesystem::remove(db);
        ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
      },
  };
  for (const auto& replace : replacements) {
    PreflightFixture f;
    // Staged here instead of through run, because the file has to be replaced after unpacking and
    // before the preflight opens it.
    UnpackedArchive archive = stage_archive(f.staging, archive_parts());
    replace(archive.stage.directory() / std::string(kBackupDatabaseMember));
    EXPECT_EQ(error_of([&] { preflight_backup_database(std::move(archive), f.cancel); }),
              rejected("failed to fill whole buffer"));
  }
}

TEST(BackupPreflight, AddPluginRestoreOwnerKeepsAtMostTenThousandValidIds) {
  PluginRestoreOwners owners;
  EXPECT_EQ(&add_plugin_restore_owner(owners, "demo"), &add_plugin_restore_owner(owners, "demo"));
  // The id demo already takes one place, so the numbered ids fill the other
  // kMaxPluginRestoreOwners - 1.
  for (int i = 1; owners.size() < kMaxPluginRestoreOwners; ++i) add_plugin_restore_owner(owners, "p" + std::to_string(i));
  const CommandError refused("backup/incomplete", "invalid or excessive plugin restore owners");
  EXPECT_EQ(error_of([&] { add_plugin_restore_owner(owners, "one-more"); }), refused);
  // A full set still returns an id it holds, so the limit applies to new ids only.
  EXPECT_EQ(add_plugin_restore_owner(owners, "demo"), "demo");
  for (const std::string_view id : {"-lead", "Upper", ""}) {
    // A bad id and a full set give the same error. Starting from an empty set leaves the id as the
    // only ground.
    PluginRestoreOwners fresh;
    EXPECT_EQ(error_of([&] { add_plugin_restore_owner(fresh, id); }), refused) << id;
  }
}

// A number from the environment, for a long run by hand, or `fallback`.
long long env_number(const char* name, long long fallback) {
  // std::atoll yields 0 for text that does not start with a number, so the fallback is used only
  // when the variable is unset.
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoll(value) : fallback;
}

// A database whose integrity check runs long: many rows in a table of this build's schema (60,000 of
// about 220 bytes; QM_PREFLIGHT_LARGE_ROWS sets another number, 10,000,000 for a file of about 2 GB).
ArchiveParts large_archive() {
  const long long rows = env_number("QM_PREFLIGHT_LARGE_ROWS", 60000);
  // The recursive query counts from 1 to rows, and each number becomes a key and a value padded
  // with zeros to 200 characters: row 7 is k7 with 199 zeros and a 7. The first row does not
  // depend on the limit, so there is one even for 0.
  return archive_parts(run_sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(rows) + ") "
      "INSERT INTO app_kv (key,value_json,updated_at) SELECT 'k'||i, printf('%0200d', i), 't' FROM n"));
}

TEST(BackupPreflight, ACancelOrTheTimeLimitStopsTheIntegrityCheckAtTheNextProbe) {
  const ArchiveParts parts = large_archive();
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    PreflightFixture f;
    // The probe reads the clock every 1,000 instructions while the flag is down: at its 40th reading the
    // check is well inside "PRAGMA integrity_check(1)" (QM_PREFLIGHT_CANCEL_READING moves that point for
    // a large database); then the flag goes up (or the clock jumps past the limit), and no reading may
    // follow the one probe that interrupts.
    const long long stop_at = env_number("QM_PREFLIGHT_CANCEL_READING", 40);
    const TaskClockPoint start = std::chrono::steady_clock::now();
    long long readings = 0;
    // Stays -1 until the stop point is reached, so in the cancel pass a run that ends before it
    // cannot be mistaken for one with no later reading.
    int readings_after = -1;
    TaskClock clock = [&] {
      ++readings;
      // Counts before the stop point is looked at, so the stopping reading itself is left out:
      // reading 40 sets the counter to 0 and reading 41 would make it 1.
      if (readings_after >= 0) ++readings_after;
      if (readings == stop_at) {
        readings_after = 0;
        // The flag goes up inside the reading, so the next probe finds it raised and must
        // interrupt without asking for the time.
        if (cancel) f.cancel->store(true);
      }
      // 301 seconds is one past the five-minute limit of 300. The jump holds for all later
      // readings, so a second look at the clock agrees with the first.
      return start + (readings >= stop_at && !cancel ? std::chrono::seconds(301) : std::chrono::seconds(0));
    };
    const CommandError error = error_of([&] { f.run(parts, clock); });
    if (cancel) {
      EXPECT_EQ(error, CommandError("backup/cancelled", "backup preflight cancelled"));
      EXPECT_EQ(readings_after, 0);
    } else {
      EXPECT_EQ(error, CommandError("backup/invalid-archive", "backup preflight exceeded its five-minute processing limit"));
      EXPECT_LE(readings_after, 2);  // the probe that stops the statement, and the mapping's own check
    }
    EXPECT_TRUE(stage_dirs(f.staging.root()).empty());
  }
}

// Random bytes of random pages overwritten: every outcome is a pass or "backup/invalid-archive", never a
// crash or another code. QM_PREFLIGHT_FUZZ_ROUNDS raises the number of rounds for a long run.
TEST(BackupPreflight, MutatedPagesPassOrAreRefusedAsInvalidArchives) {
  const ArchiveParts base = archive_parts([](sql::Connection& c) {
    c.exec(event_row("'e1','book.imported',1,5,1,'d','{\"a\":1}','local','t','user'"));
    c.exec("INSERT INTO app_kv (key,value_json,updated_at) VALUES ('quire-mark-virtual-books','{}','t')");
  });
  const std::size_t page_size = (std::size_t{base.database[16]} << 8) | base.database[17];
  const std::size_t pages = base.database.size() / page_size;
  const long long rounds = env_number("QM_PREFLIGHT_FUZZ_ROUNDS", 24);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  // A xorshift generator with a fixed seed: each run draws the same numbers, so a failing round
  // can be repeated. The state must not start at zero, since shifts and xors would keep it there.
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int refused = 0;
  for (long long round = 0; round < rounds; ++round) {
    ArchiveParts parts = base;
    // Page 0 can be drawn too, so the file header is among the targets.
    const std::size_t page = next() % pages;
    const int changes = 1 + static_cast<int>(next() % 16);
    // The changes stay within one page, and two of them may hit the same byte. The value is drawn
    // before the offset, because the right side of an assignment is evaluated first; swapping the
    // draws would give other mutations for the same seed.
    for (int i = 0; i < changes; ++i)
      parts.database[page * page_size + next() % page_size] = static_cast<std::uint8_t>(next());
    PreflightFixture f;
    try {
      // The result of a pass is dropped at once, so the staging area must be empty after a pass as
      // well as after a refusal.
      f.run(parts);
    } catch (const CommandError& e) {
      ++refused;
      EXPECT_EQ(e.code, "backup/invalid-archive") << "round " << round << " page " << page << ": " << e.message;
    }
    EXPECT_TRUE(stage_dirs(f.staging.root()).empty());
  }
  // Without a single refusal the loop would not show that the mutations reach anything the
  // preflight checks. Setting the rounds to 0 makes this fail.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qm::backup::testing
