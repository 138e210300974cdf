// The data folder's settled mark: written by an exit that leaves nothing of the blob store waiting and by
// no other, taken by the next start, and gone again as soon as a blob write or delete follows the exit.
#include "blobs/blob_settled_mark.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "blobs/blob_key_rule.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_store.h"
#include "support/blob_test_support.h"

namespace qm::blobs {
namespace {

class BlobSettledMark : public testing::BlobDatabase {
 protected:
  void put(std::string_view key, std::string_view text) {
    store_blob_bytes(conn(), data_dir(), key, "image/png", testing::bytes_of(text));
  }
  bool marked() const { return std::filesystem::exists(data_dir() / kBlobsSettledMarkName); }
};

TEST_F(BlobSettledMark, OnlyAnExitThatLeavesNothingWaitingMarksTheFolder) {
  enum class AtExit { nothing_else, a_reader_holding_the_log, an_open_transaction };
  for (const AtExit at_exit : {AtExit::nothing_else, AtExit::a_reader_holding_the_log, AtExit::an_open_transaction}) {
    SCOPED_TRACE(static_cast<int>(at_exit));
    put("cover:a", "a");
    sql::Connection reader;
    if (at_exit == AtExit::a_reader_holding_the_log) {
      reader = sql::Connection::open((data_dir() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
      reader.exec("BEGIN; SELECT count(*) FROM blob_objects;");
    }
    // A deleted file waits for its commit to reach the disk; the exit's checkpoint puts it there.
    delete_blob_object(conn(), data_dir(), "cover:a");
    if (at_exit == AtExit::an_open_transaction) conn().exec("BEGIN");
    const bool settled = at_exit == AtExit::nothing_else;
    EXPECT_EQ(settle_blob_store_at_exit(conn(), data_dir()), settled);
    EXPECT_EQ(marked(), settled);
    EXPECT_EQ(std::filesystem::exists(blob_path("cover%3Aa")), !settled);
    if (conn().in_transaction()) conn().exec("ROLLBACK");
    reader = sql::Connection();
    // The next start takes the mark, once.
    EXPECT_EQ(take_blobs_settled_mark(data_dir()), settled);
    EXPECT_FALSE(take_blobs_settled_mark(data_dir()));
    EXPECT_FALSE(marked());
    EXPECT_TRUE(database_log_on_disk(conn()));
  }
}

TEST_F(BlobSettledMark, AStoreHoldingAClaimKeepsTheFolderUnmarked) {
  const BlobKeyClaim claim = claim_blob_key(conn(), "bookfile:copying");
  EXPECT_FALSE(settle_blob_store_at_exit(conn(), data_dir()));
  EXPECT_FALSE(marked());
}

TEST_F(BlobSettledMark, AWriteOrADeleteAfterTheExitTakesTheMarkAway) {
  put("cover:a", "a");
  const std::function<void()> after_the_exit[] = {
      [&] { put("cover:n", "new"); },
      [&] { delete_blob_object(conn(), data_dir(), "cover:a"); },
  };
  for (const auto& write : after_the_exit) {
    ASSERT_TRUE(settle_blob_store_at_exit(conn(), data_dir()));
    ASSERT_TRUE(marked());
    write();
    EXPECT_FALSE(marked());
    EXPECT_FALSE(take_blobs_settled_mark(data_dir()));
  }
}

}  // namespace
}  // namespace qm::blobs
