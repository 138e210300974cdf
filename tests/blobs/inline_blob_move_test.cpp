// The move of the legacy table blobs into blob files at database open, on databases built at schema
// version 24 with legacy rows.
#include "blobs/inline_blob_move.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "db/database.h"
#include "db/query.h"
#include "support/log_capture.h"
#include "support/legacy_database.h"
#include "support/test_support.h"

namespace qm::blobs {
namespace {

using testing_support::LegacyDatabase;

// The query must answer a row with an integer in its first column, such as a count; no values are
// bound to it.
std::int64_t count_of(sql::Connection& conn, std::string_view sql) {
  auto st = db::prepare_statement(conn, sql);
  return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
}

// The members stand in the column order of the SELECT in moved_row, which fills them by position;
// the two optional ones are columns that may be NULL.
struct MovedRow {
  std::string kind;
  std::optional<std::string> mime_type;
  std::optional<std::string> storage_uri;
  std::string push_state;
};
// The inner join answers a row just when the key stands in both tables, so reading a moved blob
// here also proves that the move wrote its sync state.
MovedRow moved_row(sql::Connection& conn, std::string_view key) {
  auto st = db::prepare_statement(conn,
                                       "SELECT bo.kind, bo.mime_type, bo.storage_uri, bs.push_state FROM blob_objects bo "
                                       "JOIN blob_sync_state bs ON bs.blob_key = bo.key WHERE bo.key = ?1");
  return db::query_row(st, {key}, [](const db::Row& r) {
    return MovedRow{r.text(0), r.optional_text(1), r.optional_text(2), r.text(3)};
  });
}

TEST(InlineBlobMove, EveryRowBecomesAFileAndTheTableGoes) {
  LegacyDatabase legacy;
  legacy.legacy().exec("INSERT INTO blobs (key, data) VALUES ('cover:b1', x'89504e47'), ('font:f', x'')");
  // The move runs inside this open, so all checks below look at its result.
  db::OpenedDatabase db = legacy.open_legacy();
  sql::Connection& conn = db.connection;
  EXPECT_FALSE(db::legacy_blob_table_exists(conn));
  const std::filesystem::path blobs = db.data_dir.path() / "blobs";
  // The colon of the key becomes %3A in the file name. The bytes 50 4e 47 are the letters PNG,
  // which follow the byte 89.
  EXPECT_EQ(read_file(blobs / "cover%3Ab1"), std::string("\x89PNG", 4));
  EXPECT_EQ(read_file(blobs / "font%3Af"), "");
  const MovedRow cover = moved_row(conn, "cover:b1");
  // The legacy row gave just a key and data, so the kind has to come from the key's prefix; the
  // MIME type stays NULL although the bytes were there to look at.
  EXPECT_EQ(cover.kind, "cover_image");
  EXPECT_EQ(cover.mime_type, std::nullopt);
  EXPECT_EQ(cover.storage_uri, "blobs/cover%3Ab1");
  EXPECT_EQ(cover.push_state, "pending");
}

// Refusing a row would stop the start for good: both keys are stored, and the pair is named for the user.
TEST(InlineBlobMove, AKeyOneLetterCaseFromAnotherIsStoredAndBothAreNamedInAWarning) {
  LegacyDatabase legacy;
  legacy.legacy().exec("INSERT INTO blobs (key, data) VALUES ('font:Serif', x'01'), ('font:serif', x'02')");
  // The capture has to be in place before the open, because the warning is logged during it.
  testing_support::LogCapture log;
  db::OpenedDatabase db = legacy.open_legacy();
  EXPECT_FALSE(db::legacy_blob_table_exists(db.connection));
  EXPECT_EQ(count_of(db.connection, "SELECT count(*) FROM blob_objects WHERE key IN ('font:Serif', 'font:serif') "
                                    "AND storage_uri IS NOT NULL"),
            2);
  EXPECT_EQ(log.messages(db::kStorageBlobsTarget),
            std::vector<std::string>{"legacy blob key font:serif differs only in letter case from stored blob key "
                                     "font:Serif; both are kept, remove one"});
}

TEST(InlineBlobMove, AFailingRowLeavesTheTableAndTheNextOpenMovesEveryRow) {
  LegacyDatabase legacy;
  // The second row holds text, not a BLOB: a database error after the first row was stored.
  legacy.legacy().exec("INSERT INTO blobs (key, data) VALUES ('cover:b1', x'01'), ('cover:b2', 'text')");
  EXPECT_EQ(testing_support::error_of([&] { (void)legacy.open_legacy(); }).code, "db/error");
  {
    // Opened directly, not through the database open, so the move does not run again before the
    // bad row is repaired. The block ends this connection before the next open.
    sql::Connection conn = sql::Connection::open((legacy.data_dir() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
    EXPECT_EQ(count_of(conn, "SELECT COUNT(*) FROM blobs"), 2);
    EXPECT_TRUE(std::filesystem::exists(legacy.data_dir() / "blobs" / "cover%3Ab1"));
    conn.exec("UPDATE blobs SET data = x'02' WHERE key = 'cover:b2'");
  }
  db::OpenedDatabase db = legacy.open_legacy();
  EXPECT_FALSE(db::legacy_blob_table_exists(db.connection));
  // This row's file was already there from the failed open, so the second move has to cope with a
  // file that exists.
  EXPECT_EQ(read_file(db.data_dir.path() / "blobs" / "cover%3Ab1"), "\x01");
  EXPECT_EQ(read_file(db.data_dir.path() / "blobs" / "cover%3Ab2"), "\x02");
}

}  // namespace
}  // namespace qm::blobs
