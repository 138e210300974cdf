// The library's cover store: the move of legacy data-URL covers at database open, on databases built at
// schema version 24 with legacy rows, and the lookups behind the cover scheme and the backlog.
#include "library/cover_store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/desktop_seams.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/sha256.h"
#include "db/query.h"
#include "support/legacy_database.h"
#include "support/log_capture.h"
#include "support/test_images.h"
#include "support/test_support.h"

namespace qm::library {
namespace {

using testing_support::error_of;
using testing_support::LegacyDatabase;
using testing_support::LogCapture;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kBlobsTarget = "quire_mark_desktop_lib::storage::blobs";

struct BookCover {
  std::string status;
  std::optional<std::string> key;
  friend bool operator==(const BookCover&, const BookCover&) = default;
};

BookCover cover_of(sql::Connection& conn, std::string_view id) {
  auto st = db::prepare_statement(conn, "SELECT cover_status, cover_blob_key FROM books WHERE id = ?1");
  return db::query_row(st, {id}, [](const db::Row& r) { return BookCover{r.text(0), r.optional_text(1)}; });
}

std::string png_data_url(std::uint32_t w, std::uint32_t h) {
  return "data:image/png;base64," +
         base64_encode(covers::testing::encode_png(covers::testing::solid_image(w, h, {10, 20, 30, 255})));
}

// A version-24 book whose cover_url marked it 'legacy'.
void insert_legacy_book(sql::Connection& conn, std::string_view id, std::string_view cover_url) {
  auto st = db::prepare_statement(
      conn,
      "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at, cover_url, "
      "cover_status) VALUES (?1, 'T', 'A', 'epub', 'f', 1, 'c', 'u', ?2, 'legacy')");
  db::execute(st, {id, cover_url});
}

TEST(LegacyCoverMove, EachLegacyCoverBecomesABlobOrUnchecked) {
  LegacyDatabase legacy;
  insert_legacy_book(legacy.legacy(), "b1", png_data_url(200, 300));
  insert_legacy_book(legacy.legacy(), "b2", "https://example.com/cover.png");
  insert_legacy_book(legacy.legacy(), "b3", png_data_url(1200, 900));
  insert_legacy_book(legacy.legacy(), "b4", "data:image/png;base64,bm90IGFuIGltYWdl");  // decodes, does not normalise
  LogCapture log;
  db::OpenedDatabase db = legacy.open_legacy();
  sql::Connection& conn = db.connection;

  EXPECT_EQ(cover_of(conn, "b1"), (BookCover{"ready", "cover:b1"}));
  EXPECT_EQ(cover_of(conn, "b2"), (BookCover{"unchecked", std::nullopt}));
  EXPECT_EQ(cover_of(conn, "b3"), (BookCover{"ready", "cover:b3"}));
  EXPECT_EQ(cover_of(conn, "b4"), (BookCover{"unchecked", std::nullopt}));
  const auto b3 = blobs::resolve_blob_file(conn, db.data_dir.path(), "cover:b3");
  ASSERT_TRUE(b3.has_value());
  EXPECT_EQ(b3->mime_type, "image/jpeg");
  EXPECT_FALSE(std::filesystem::exists(db.data_dir.path() / "blobs" / "cover%3Ab2"));
  EXPECT_EQ(log.messages(kBlobsTarget), std::vector<std::string>{"lifted 2 inline cover(s) into the blob store"});
  // The open went on past version 25, which drops the column.
  EXPECT_FALSE(db::books_have_cover_url(conn));
  EXPECT_EQ(db::current_schema_version(conn), db::kLatestSchemaVersion);
}

TEST(LegacyCoverMove, ALiveCoverBlobIsAdoptedAndAMissingFileIsStoredAgain) {
  LegacyDatabase legacy;
  sql::Connection& old = legacy.legacy();
  // b1's blob is live with its file: its URL, which would not decode, is never looked at.
  insert_legacy_book(old, "b1", "not a data url");
  std::filesystem::create_directories(legacy.data_dir() / "blobs");
  { std::ofstream(legacy.data_dir() / "blobs" / "cover%3Ab1") << "kept"; }
  // b2's blob row names a file that is gone: the URL is decoded and stored again.
  insert_legacy_book(old, "b2", png_data_url(150, 150));
  old.exec("INSERT INTO blob_objects (key, kind, storage_uri, sha256, created_at) VALUES "
           "('cover:b1', 'cover_image', 'blobs/cover%3Ab1', 'x', 'c'), "
           "('cover:b2', 'cover_image', 'blobs/cover%3Ab2', 'y', 'c')");
  LogCapture log;
  db::OpenedDatabase db = legacy.open_legacy();
  EXPECT_EQ(cover_of(db.connection, "b1"), (BookCover{"ready", "cover:b1"}));
  EXPECT_EQ(read_file(db.data_dir.path() / "blobs" / "cover%3Ab1"), "kept");
  EXPECT_EQ(cover_of(db.connection, "b2"), (BookCover{"ready", "cover:b2"}));
  EXPECT_TRUE(std::filesystem::exists(db.data_dir.path() / "blobs" / "cover%3Ab2"));
  EXPECT_EQ(log.messages(kBlobsTarget), std::vector<std::string>{"lifted 2 inline cover(s) into the blob store"});
}

// Refusing a cover whose key is another's in other case would stop the start for good: both are lifted,
// and the pair is named for the user.
TEST(LegacyCoverMove, ACoverKeyOneLetterCaseFromAnotherIsLiftedAndBothAreNamedInAWarning) {
  LegacyDatabase legacy;
  insert_legacy_book(legacy.legacy(), "b1", png_data_url(150, 150));
  insert_legacy_book(legacy.legacy(), "B1", png_data_url(160, 160));
  LogCapture log;
  db::OpenedDatabase db = legacy.open_legacy();
  EXPECT_EQ(cover_of(db.connection, "b1"), (BookCover{"ready", "cover:b1"}));
  EXPECT_EQ(cover_of(db.connection, "B1"), (BookCover{"ready", "cover:B1"}));
  EXPECT_EQ(blobs::resolve_blob_file(db.connection, db.data_dir.path(), "cover:B1")->mime_type, "image/png");
  EXPECT_EQ(log.messages(kBlobsTarget),
            (std::vector<std::string>{"legacy blob key cover:B1 differs only in letter case from stored blob key "
                                      "cover:b1; both are kept, remove one",
                                      "lifted 2 inline cover(s) into the blob store"}));
}

TEST(LegacyCoverMove, AFailedStoreEndsTheOpenAndTheNextOpenGoesOn) {
  LegacyDatabase legacy;
  insert_legacy_book(legacy.legacy(), "b1", png_data_url(150, 150));
  insert_legacy_book(legacy.legacy(), "b2", png_data_url(150, 150));
  // A file where the blob folder should be: every store fails.
  { std::ofstream(legacy.data_dir() / "blobs") << "in the way"; }
  EXPECT_EQ(error_of([&] { (void)legacy.open_legacy(); }).code, "internal");
  {
    sql::Connection conn =
        sql::Connection::open((legacy.data_dir() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
    EXPECT_EQ(db::current_schema_version(conn), 24);
    EXPECT_EQ(cover_of(conn, "b1"), (BookCover{"legacy", std::nullopt}));
  }
  std::filesystem::remove(legacy.data_dir() / "blobs");
  db::OpenedDatabase db = legacy.open_legacy();
  EXPECT_EQ(cover_of(db.connection, "b1"), (BookCover{"ready", "cover:b1"}));
  EXPECT_EQ(cover_of(db.connection, "b2"), (BookCover{"ready", "cover:b2"}));
}

TEST(LegacyCoverMove, NothingToDoLogsNothing) {
  LegacyDatabase legacy;
  LogCapture log;
  db::OpenedDatabase db = legacy.open_legacy();
  // Past version 25 the step stops at its first query.
  migrate_legacy_cover_urls(db.connection, db.data_dir.path());
  EXPECT_TRUE(log.messages(kBlobsTarget).empty());
}

TEST(LegacyCoverMove, TheApplicationFillsBothMoves) {
  const app::DesktopSeams seams = app::default_desktop_seams();
  using Step = void (*)(sql::Connection&, const std::filesystem::path&);
  const auto* cover_move = seams.open_database_hooks.migrations.migrate_legacy_cover_urls.target<Step>();
  const auto* blob_move = seams.open_database_hooks.migrations.migrate_inline_blobs.target<Step>();
  ASSERT_NE(cover_move, nullptr);
  ASSERT_NE(blob_move, nullptr);
  EXPECT_EQ(*cover_move, &migrate_legacy_cover_urls);
  EXPECT_EQ(*blob_move, &blobs::migrate_inline_blobs);
  EXPECT_TRUE(static_cast<bool>(seams.serve_cover_scheme_request));
}

}  // namespace
}  // namespace qm::library
