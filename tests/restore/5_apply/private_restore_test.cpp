// The private steps of a restore's apply over a library planned for real: the taken blobs registered
// with the backup's bytes and metadata, the restored secrets and their publications, and the closing
// check of every book file and ready cover against what the file restore leaves in place.
#include "restore/5_apply/private_restore.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/query.h"
#include "restore/5_apply/blob_restore_fixture.h"
#include "secrets/credential_publications.h"
#include "settings/kv_store.h"
#include "support/test_support.h"

namespace qm::restore::testing {
namespace {

using testing_support::error_of;
using testing_support::expect_error;

// The registration of `key` as one text: the columns a restore writes, NULLs shown.
std::optional<std::string> registration_of(sql::Connection& conn, std::string_view key) {
  // quote() keeps a NULL column from turning the whole text into NULL, and tells the number 5 from
  // the text '5'. A key without a row gives nullopt, which differs from a row full of NULLs.
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT quote(mime_type)||' '||quote(byte_size)||' '||quote(sha256)||' '||quote(storage_uri)||' '||"
      "quote(created_at)||' '||quote(last_accessed_at)||' '||quote(deleted_at) FROM blob_objects WHERE key=?1");
  return db::query_row_optional(st, {key}, [](const db::Row& row) { return row.text(0); });
}

// Gives nullopt when the blob has no sync row.
std::optional<std::string> push_state_of(sql::Connection& conn, std::string_view key) {
  sql::Statement st = db::prepare_statement(conn, "SELECT push_state FROM blob_sync_state WHERE blob_key=?1");
  return db::query_row_optional(st, {key}, [](const db::Row& row) { return row.text(0); });
}

// Three of these are rows of the backup, as the checkpoint count below shows. "cover:new" is not
// among them and must come through untouched.
const std::vector<std::string> kPlannedBlobKeys = {"cover:same", "cover:changed", "cover:gone", "cover:new"};

struct PrivateBlobsTest : BlobPlanFixture {};

TEST_F(PrivateBlobsTest, TakenBlobsGetTheBackupsRegistrationAndOthersKeepTheLiveOne) {
  plan_changed_blobs();
  with_planned([&](PlannedRestore& planned) {
    struct Row {
      std::string name;
      BlobFileChoices files;
    };
    // Both rows run on the same plan and the same live library; the rollback at the end of the
    // loop body gives the second one the starting state of the first.
    for (const Row& row : std::vector<Row>{{"the backup's bytes", {{kChangedBlob, Side::source}, {kGoneBlob, Side::source}}},
                                           {"the live bytes", {{kChangedBlob, Side::target}, {kGoneBlob, Side::target}}}}) {
      SCOPED_TRACE(row.name);
      sql::Connection& live = library.live;
      std::map<std::string, std::optional<std::string>> before;
      // A key without a live row is remembered as nullopt, so the comparison below also catches a
      // registration that should not have appeared.
      for (const std::string& key : kPlannedBlobKeys) before[key] = registration_of(live, key);
      const TakenBlobPaths taken = check_blob_choices(planned, row.files);
      live.exec("BEGIN IMMEDIATE");
      int checkpoints = 0;
      restore_private_blobs(planned, live, taken, [&] { ++checkpoints; });
      // The count is the same for both choices: it follows the backup's rows and not the number of
      // blobs taken.
      EXPECT_EQ(checkpoints, 3) << "one per blob row of the backup";
      for (const std::string& key : kPlannedBlobKeys) {
        SCOPED_TRACE(key);
        // `taken` holds file paths and the tables hold keys, so the key is converted before the
        // lookup.
        if (taken.contains(blob_path(key))) {
          // Bytes, location and metadata as the backup recorded them; the equal blob too.
          EXPECT_EQ(registration_of(live, key), registration_of(planned.opened.source, key));
        } else {
          EXPECT_EQ(registration_of(live, key), before[key]);
        }
      }
      // The live library had deleted this blob. Its return must be marked for sync too, not just
      // registered.
      if (taken.contains(kGoneBlob)) {
        EXPECT_EQ(push_state_of(live, "cover:gone"), "pending");
      }
      live.exec("ROLLBACK");
    }
    // The equal blob is taken whatever the choices: its backup metadata differs from the live one.
    EXPECT_NE(registration_of(planned.opened.source, "cover:same"), registration_of(library.live, "cover:same"));
  });
}

TEST_F(PrivateBlobsTest, ATakenBlobTheBackupLacksIsRefused) {
  plan_changed_blobs([](StagedBackup& staged) { staged.remove(kSameBlob); });
  with_planned([&](PlannedRestore& planned) {
    library.live.exec("BEGIN IMMEDIATE");
    // The taken set is written by hand instead of coming from check_blob_choices, so the refusal
    // has to come from restore_private_blobs itself.
    expect_error([&] { restore_private_blobs(planned, library.live, {kGoneBlob, kSameBlob}, {}); }, "backup/incomplete",
                 "Selected blob bytes are missing");
    library.live.exec("ROLLBACK");
  });
}

TEST_F(PrivateBlobsTest, ACancelStopsTheRegistration) {
  plan_changed_blobs();
  with_planned([&](PlannedRestore& planned) {
    const auto before = registration_of(library.live, "cover:same");
    library.live.exec("BEGIN IMMEDIATE");
    int rows = 0;
    expect_error(
        [&] {
          restore_private_blobs(planned, library.live, {kSameBlob, kGoneBlob, kChangedBlob}, [&] {
            // The backup has three blob rows, so the cancel falls on the last one, after two
            // checkpoints have passed.
            if (++rows == 3) throw CommandError::backup_cancelled("Backup task cancelled");
          });
        },
        "backup/cancelled", "Backup task cancelled");
    library.live.exec("ROLLBACK");
    // Holds only if the registrations were written through this connection, inside the transaction
    // just rolled back.
    EXPECT_EQ(registration_of(library.live, "cover:same"), before);
  });
}

// ---- book files ----------------------------------------------------------------------------------

struct BookFileCase {
  std::string name;
  // May hold several statements: book rows, and often an UPDATE that spoils one column of a blob's
  // registration.
  std::string sql;        // the restored rows, on the live library inside the transaction
  BlobFileChoices files;  // the reader's choices; the taken blobs follow from them
  // With false the live rows stay as `sql` left them. With true the registration of a taken blob
  // overwrites them: the same deleted "cover:same" is refused in the first case and revived in the
  // second.
  bool registered = true;  // whether restore_private_blobs ran first
  // The message alone; the test adds the code "backup/incomplete".
  std::string error;      // empty: the check passes
};

// Leaves b1 the same on both sides and b2 with two editions. The order matters: the backup is
// staged while b2 still holds the backup edition, and the live edition is stored afterwards.
struct BookFilesTest : BlobPlanFixture {
  void SetUp() override {
    put_backup_blobs();
    library.put_blob("bookfile:b1", "book one");
    library.put_blob("bookfile:b2", "book two, backup edition");
    StagedBackup staged = library.stage_backup();
    change_live_blobs();
    library.put_blob("bookfile:b2", "book two, the live edition");
    // Parked before plan() is called, so that the plan is made over this backup.
    park(std::move(staged));
    plan();
  }
};

// `cover_key` goes into the SQL as it stands, so a caller brings the quotes, as in "'cover:same'",
// while the default is the keyword NULL. The closing semicolon lets rows and further statements be
// joined with +.
std::string book_row(std::string_view id, std::string_view format, std::string_view cover_status,
                     std::string_view cover_key = "NULL") {
  return "INSERT INTO books(id,title,author,format,file_name,file_size,created_at,updated_at,cover_status,"
         "cover_blob_key) VALUES ('" +
         std::string(id) + "','T','A','" + std::string(format) + "','f',1,'c','u','" + std::string(cover_status) +
         "'," + std::string(cover_key) + ");";
}

const std::string kB2 = blob_path("bookfile:b2");

std::vector<BookFileCase> book_file_cases() {
  // Choices are given for the blobs that differ between the sides. "cover:same" and b1 are equal
  // on both and need none; the former is taken even under this set.
  const BlobFileChoices keep_live = {{kChangedBlob, Side::target}, {kGoneBlob, Side::target}, {kB2, Side::target}};
  const BlobFileChoices take_b2 = {{kChangedBlob, Side::target}, {kGoneBlob, Side::target}, {kB2, Side::source}};
  // One message stands for several mismatches: size, digest, location, and a file that the restore
  // does not leave in place.
  const std::string unavailable = "Restored book file was skipped or is unavailable";
  // The spoiled rows differ from a good one in a single respect. b1 holds "book one", 8 bytes, so
  // byte_size+1 claims 9. "cover:stale" copies a valid size and digest, so just its missing file
  // can cause the refusal. For b2 with the backup side chosen, an unregistered row still describes
  // the live edition while the file restore puts the backup's in place, hence the refusal until
  // the registration has run.
  return {
      {"no books", "", keep_live, true, ""},
      {"virtual books without ready covers", book_row("v1", "virtual", "missing") + book_row("v2", "virtual", "unchecked", "'cover:same'"),
       keep_live, false, ""},
      {"a ready cover without a key", book_row("v1", "virtual", "ready"), keep_live, true,
       "Restored book cover has no blob identity"},
      {"a book file without a live row", book_row("b3", "epub", "missing"), keep_live, true,
       "Restored book requires unavailable local bytes"},
      {"a ready cover whose live row is deleted",
       book_row("v1", "virtual", "ready", "'cover:same'") +
           "UPDATE blob_objects SET deleted_at='2030-01-01T00:00:00.000Z' WHERE key='cover:same';",
       keep_live, false, "Restored book requires unavailable local bytes"},
      {"a deleted live row of a blob taken from the backup is revived",
       book_row("v1", "virtual", "ready", "'cover:same'") +
           "UPDATE blob_objects SET deleted_at='2030-01-01T00:00:00.000Z' WHERE key='cover:same';",
       keep_live, true, ""},
      {"a book file held elsewhere", book_row("b1", "epub", "missing") + "UPDATE blob_objects SET storage_uri=NULL WHERE key='bookfile:b1';",
       keep_live, false, "Restored book bytes are not local"},
      {"a book file of another size", book_row("b1", "epub", "missing") + "UPDATE blob_objects SET byte_size=byte_size+1 WHERE key='bookfile:b1';",
       keep_live, false, unavailable},
      {"a book file with an upper-case digest", book_row("b1", "epub", "missing") + "UPDATE blob_objects SET sha256=upper(sha256) WHERE key='bookfile:b1';",
       keep_live, false, unavailable},
      {"a book file without a size", book_row("b1", "epub", "missing") + "UPDATE blob_objects SET byte_size=NULL WHERE key='bookfile:b1';",
       keep_live, false, unavailable},
      {"a book file at another key's location",
       book_row("b1", "epub", "missing") + "UPDATE blob_objects SET storage_uri='" + kSameBlob + "' WHERE key='bookfile:b1';",
       keep_live, false, unavailable},
      {"a stale row whose file the restore does not provide",
       book_row("v1", "virtual", "ready", "'cover:stale'") +
           "INSERT INTO blob_objects(key,kind,mime_type,byte_size,sha256,storage_uri,sync_required,created_at) SELECT "
           "'cover:stale',kind,mime_type,byte_size,sha256,'blobs/cover%3Astale',sync_required,created_at FROM blob_objects "
           "WHERE key='cover:same';",
       keep_live, false, unavailable},
      {"a book and a ready cover taken from the backup", book_row("b1", "epub", "ready", "'cover:same'"), keep_live, true, ""},
      {"a book file kept live is the live file", book_row("b2", "epub", "missing"), keep_live, false, ""},
      {"a book file taken but never registered", book_row("b2", "epub", "missing"), take_b2, false, unavailable},
      {"a book file taken and registered is the backup's file", book_row("b2", "epub", "missing"), take_b2, true, ""},
      {"a cover kept live while the backup's changed", book_row("v1", "virtual", "ready", "'cover:changed'"), keep_live,
       true, ""},
      {"a cover the live library deleted and the restore did not take",
       book_row("v1", "virtual", "ready", "'cover:gone'"), keep_live, true, "Restored book requires unavailable local bytes"},
  };
}

// Counts the statements that would read blob_objects while they are prepared.
int count_blob_reads(void* reads, int action, const char* table, const char*, const char*, const char*) {
  // SQLite reports a read per column while it compiles a statement, so this counts column
  // references and not rows. The table name is checked for null before it is compared.
  if (action == SQLITE_READ && table != nullptr && std::string_view(table) == "blob_objects") ++*static_cast<int*>(reads);
  // Lets the statement go ahead; another answer would change the behaviour being measured.
  return SQLITE_OK;
}

TEST_F(BookFilesTest, EveryBookFileAndReadyCoverIsTheFileTheRestoreLeaves) {
  with_planned([&](PlannedRestore& planned) {
    sql::Connection& live = library.live;
    for (const BookFileCase& c : book_file_cases()) {
      SCOPED_TRACE(c.name);
      live.exec("BEGIN IMMEDIATE");
      // Runs before the registration, in the order that lets restore_private_blobs repair a row
      // the case has spoiled.
      if (!c.sql.empty()) live.exec(c.sql);
      const TakenBlobPaths taken = check_blob_choices(planned, c.files);
      if (c.registered) restore_private_blobs(planned, live, taken, {});
      int reads = 0;
      // Installed after the registration, whose own use of blob_objects must not be counted.
      sqlite3_set_authorizer(live.handle(), count_blob_reads, &reads);
      const CommandError error = error_of([&] { check_restored_book_files(live, planned, taken); });
      // Taken off before `reads` goes out of scope, since the connection outlives this loop body
      // and would keep the pointer.
      sqlite3_set_authorizer(live.handle(), nullptr, nullptr);
      EXPECT_EQ(error, c.error.empty() ? testing_support::kNoError : CommandError("backup/incomplete", c.error));
      // The cases are picked by name: a new case without book files or ready covers gets this
      // check by starting with "virtual".
      if (c.name.starts_with("virtual") || c.name == "no books") {
        EXPECT_EQ(reads, 0) << "blob_objects was read";
      }
      live.exec("ROLLBACK");
    }
  });
}

// ---- secrets -------------------------------------------------------------------------------------

struct PrivateKvTest : ::testing::Test {
  // Members are destroyed in reverse order, so the database is closed before its directory is
  // removed.
  testing_support::TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path() / "appdata");
  sql::Connection& live = opened.connection;

  // Gives the sealed text as stored, or nullopt when the name has no row.
  std::optional<std::string> secret(std::string_view name) {
    return settings::read_app_kv_value(live, "quire-mark-secret:" + std::string(name));
  }
  // Name and value are spliced into the SQL, so neither may contain a single quote. The old
  // timestamp lets a test see whether a later write renewed it.
  void put_secret(std::string_view name, std::string_view sealed) {
    live.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('quire-mark-secret:" + std::string(name) + "','" +
              std::string(sealed) + "','2020-01-01T00:00:00.000Z')");
  }
};

TEST_F(PrivateKvTest, SecretsAreWrittenOrRemovedAndMarkedNamesQueued) {
  put_secret("kept-name", "old sealed");
  put_secret("removed", "old sealed");
  PreparedCredentialRestore prepared;
  prepared.credentials["kept-name"] = {"new sealed", CredentialPublicationFlag::not_queued};
  prepared.credentials["removed"] = {std::nullopt, CredentialPublicationFlag::not_queued};
  // Removing a name that was never stored must pass without an error.
  prepared.credentials["never-stored"] = {std::nullopt, CredentialPublicationFlag::not_queued};
  prepared.credentials["ai-api-key.openai"] = {"sealed key", CredentialPublicationFlag::queued_connected};
  // Has no value and is still queued: a removal can be published just like a new secret.
  prepared.credentials["ai-api-key.gone"] = {std::nullopt, CredentialPublicationFlag::queued_awaiting_connection};

  live.exec("BEGIN IMMEDIATE");
  int checkpoints = 0;
  restore_private_kv(live, prepared, [&] { ++checkpoints; });
  // One per credential, counting the two that are neither stored nor queued.
  EXPECT_EQ(checkpoints, 5);
  EXPECT_EQ(secret("kept-name"), "new sealed");
  EXPECT_EQ(secret("removed"), std::nullopt);
  EXPECT_EQ(secret("never-stored"), std::nullopt);
  EXPECT_EQ(secret("ai-api-key.openai"), "sealed key");
  EXPECT_EQ(secret("ai-api-key.gone"), std::nullopt);
  // Both queued flags lead to an entry and not_queued to none; the slots are expected in
  // alphabetical order.
  EXPECT_EQ(secrets::list_restored_credential_slots(live),
            (std::vector<std::string>{"ai-api-key.gone", "ai-api-key.openai"}));
  sql::Statement updated = live.prepare("SELECT updated_at FROM app_kv WHERE key='quire-mark-secret:kept-name'");
  ASSERT_TRUE(updated.step());
  // Overwriting a secret must renew updated_at as well as the value.
  EXPECT_NE(updated.column_text(0), "2020-01-01T00:00:00.000Z");
  live.exec("COMMIT");
}

// A publication seals whatever the store holds for its name, so none may be queued while a secret row
// of the restore is still unwritten: a trigger refuses any queueing before the last secret is stored.
TEST_F(PrivateKvTest, EverySecretIsWrittenBeforeTheFirstPublication) {
  // Fires on an insert into the publications as long as "zz-last" has no row. Taken in name order,
  // a single loop that stored and queued one name at a time would queue "ai-api-key.first" before
  // reaching "zz-last" and be aborted.
  live.exec(
      "CREATE TEMP TRIGGER publication_before_secrets BEFORE INSERT ON main.restored_credential_publications "
      "WHEN NOT EXISTS (SELECT 1 FROM main.app_kv WHERE key='quire-mark-secret:zz-last') "
      "BEGIN SELECT RAISE(ABORT, 'published before every secret was written'); END");
  live.exec("BEGIN IMMEDIATE");
  // Shows that the trigger works, without which the success below would prove nothing. ABORT
  // undoes just the failing statement, so the transaction stays open for the real call.
  EXPECT_NE(error_of([&] { secrets::record_restored_credential_publication(live, "ai-api-key.early", std::nullopt); }),
            testing_support::kNoError)
      << "the trigger bites";
  PreparedCredentialRestore prepared;
  prepared.credentials["ai-api-key.first"] = {"sealed", CredentialPublicationFlag::queued_connected};
  // Serves as the marker the trigger looks for and is not queued itself, so the list below holds
  // one slot.
  prepared.credentials["zz-last"] = {"sealed", CredentialPublicationFlag::not_queued};
  EXPECT_EQ(error_of([&] { restore_private_kv(live, prepared, {}); }), testing_support::kNoError);
  EXPECT_EQ(secrets::list_restored_credential_slots(live), std::vector<std::string>{"ai-api-key.first"});
  live.exec("ROLLBACK");
}

}  // namespace
}  // namespace qm::restore::testing
