// The data folder's settled mark: written by an exit that leaves nothing of the blob store waiting and by
// no other, taken by the next start, and gone again as soon as a blob write or delete follows the exit.
#include "blobs/blob_settled_mark.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "blobs/blob_key_rule.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_store.h"
#include "db/database.h"
#include "support/blob_test_support.h"
#include "support/failing_file_system.h"
#include "support/forwarding_file_system.h"
#include "support/temp_dir.h"

namespace qm::blobs {
namespace {

// marked() looks at the folder itself, so the tests can tell a mark that is really on disk from
// what settle_blob_store_at_exit and take_blobs_settled_mark answer.
class BlobSettledMark : public testing::BlobDatabase {
 protected:
  bool marked() const { return std::filesystem::exists(data_dir() / kBlobsSettledMarkName); }
};

TEST_F(BlobSettledMark, OnlyAnExitThatLeavesNothingWaitingMarksTheFolder) {
  enum class AtExit { nothing_else, a_reader_holding_the_log, an_open_transaction };
  // The rounds share one database and folder, so each has to end with the mark taken, the reader
  // closed, the transaction rolled back and the waiting removal carried out, or the next would
  // start from the wrong state.
  for (const AtExit at_exit : {AtExit::nothing_else, AtExit::a_reader_holding_the_log, AtExit::an_open_transaction}) {
    SCOPED_TRACE(static_cast<int>(at_exit));
    put("cover:a", "a");
    sql::Connection reader;
    if (at_exit == AtExit::a_reader_holding_the_log) {
      reader = sql::Connection::open((data_dir() / db::kDatabaseFileName).string(), SQLITE_OPEN_READWRITE);
      // BEGIN alone takes no snapshot; the SELECT does. Taken before the delete, the snapshot
      // keeps SQLite from checkpointing the log past it, so the delete's commit cannot reach the
      // database file while the reader lives.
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
  // The claim needs a name: a temporary would end at the semicolon, before the exit is asked.
  const BlobKeyClaim claim = claim_blob_key(conn(), "bookfile:copying");
  EXPECT_FALSE(settle_blob_store_at_exit(conn(), data_dir()));
  EXPECT_FALSE(marked());
}

TEST_F(BlobSettledMark, AWriteOrADeleteAfterTheExitTakesTheMarkAway) {
  put("cover:a", "a");
  // The order matters: the first write adds another key and leaves cover:a alone, so the second
  // still has a live blob to delete.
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

// A run that dropped a removal it could only leave to a later start writes no mark: that start must walk.
TEST(BlobSettledMarkRun, AnExitAfterARemovalLeftToALaterStartWritesNoMark) {
  struct Case {
    const char* rule;
    std::function<void(sql::Connection&, const std::filesystem::path&)> leave;
  };
  const auto put = [](sql::Connection& conn, const std::filesystem::path& data) {
    store_blob_bytes(conn, data, "cover:a", "image/png", testing::bytes_of("a"));
  };
  const Case cases[] = {
      {"a removal that failed",
       [&](sql::Connection& conn, const std::filesystem::path& data) {
         put(conn, data);
         FailingFileSystem failing;
         // The removal runs when the log reaches the disk, so the failing file system has to live
         // past database_log_on_disk below.
         failing.fail(FileCall::Unlink, EACCES);
         delete_blob_object(conn, data, "cover:a", failing);
         ASSERT_TRUE(database_log_on_disk(conn));
         ASSERT_TRUE(failing.failed());
       }},
      {"a file system gone before the removal",
       [&](sql::Connection& conn, const std::filesystem::path& data) {
         put(conn, data);
         {
           // The inner block ends the file system before the log reaches the disk, so the removal
           // is still waiting when its file system goes.
           testing_support::ForwardingFileSystem gone;
           delete_blob_object(conn, data, "cover:a", gone);
         }
         ASSERT_TRUE(database_log_on_disk(conn));
       }},
      {"a removal passed over while a store held the key's claim",
       [&](sql::Connection& conn, const std::filesystem::path& data) {
         put(conn, data);
         delete_blob_object(conn, data, "cover:a");
         // The claim is held while the log goes to disk and ends with this lambda. No claim is
         // left when the exit is asked, so the refused mark comes from the removal that was passed
         // over.
         const BlobKeyClaim claim = claim_blob_key(conn, "cover:a");
         ASSERT_TRUE(database_log_on_disk(conn));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // A folder and a database per case, so a missing mark cannot stem from what an earlier case
    // left.
    testing_support::TempDir dir;
    db::OpenedDatabase opened = db::open_database(dir.path() / "data");
    const std::filesystem::path data = opened.data_dir.path();
    c.leave(opened.connection, data);
    EXPECT_TRUE(std::filesystem::exists(data / "blobs" / "cover%3Aa"));
    EXPECT_FALSE(settle_blob_store_at_exit(opened.connection, data));
    EXPECT_FALSE(std::filesystem::exists(data / kBlobsSettledMarkName));
  }
}

// What the exit flushes and creates, in order: "flush <folder>", "create <file>".
class ExitSteps final : public testing_support::ForwardingFileSystem {
 public:
  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override {
    if ((flags & O_CREAT) != 0) steps.push_back("create " + std::filesystem::path(name).filename().string());
    return ForwardingFileSystem::open(dir, name, flags, mode, out);
  }
  std::error_code sync_directory(int dir) override {
    // The call gets a bare descriptor; Linux's /proc link for it gives the path back. A descriptor
    // open on the data folder's blobs entry is recorded as "flush blobs".
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir));
    steps.push_back("flush " + folder.filename().string());
    return ForwardingFileSystem::sync_directory(dir);
  }
  std::vector<std::string> steps;
};

TEST_F(BlobSettledMark, AnExitAfterARemovalFlushesTheBlobFolderBeforeItWritesTheMark) {
  put("cover:a", "a");
  // The round without a removal comes first, while cover:a is live. In the other, the flush has to
  // come before the mark: were the mark to reach the disk first, a power cut could bring the file
  // back beside a mark that says nothing is waiting.
  for (const bool removes : {false, true}) {
    SCOPED_TRACE(removes ? "a deleted blob's file removed at the exit" : "nothing removed");
    if (removes) delete_blob_object(conn(), data_dir(), "cover:a");
    ExitSteps exit;
    ASSERT_TRUE(settle_blob_store_at_exit(conn(), data_dir(), exit));
    const std::vector<std::string> expected =
        removes ? std::vector<std::string>{"flush blobs", "create blobs-settled"}
                : std::vector<std::string>{"create blobs-settled"};
    EXPECT_EQ(exit.steps, expected);
    EXPECT_FALSE(std::filesystem::exists(blob_path("cover%3Aa")) && removes);
  }
}

}  // namespace
}  // namespace qm::blobs
