// The records of puts over live blobs and what the start makes of them: only the files of puts that were
// cut between their rename and their row are read, each key ends with the row of the content its file
// holds, and the records go once the database's log is on disk; and the sweep of the files of deleted rows
// that a run which did not end settled leaves.
#include "blobs/blob_put_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "blobs/blob_store.h"
#include "db/db.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "support/blob_test_support.h"
#include "support/forwarding_file_system.h"

namespace qm::blobs {
namespace {

using testing::Bytes;

std::string sha_of(std::string_view text) { return sha256_hex(text); }

// Remembers the name of every file opened for reading through it.
class OpenedNames final : public testing_support::ForwardingFileSystem {
 public:
  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override {
    if ((flags & O_DIRECTORY) == 0) names.insert(std::filesystem::path(name).filename().string());
    return ForwardingFileSystem::open(dir, name, flags, mode, out);
  }
  std::set<std::string> names;
};

class BlobPutRecords : public testing::BlobDatabase {
 protected:
  void put(std::string_view key, std::string_view text) {
    store_blob_bytes(conn(), data_dir(), key, "image/png", testing::bytes_of(text));
  }
  std::size_t records() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir() / kBlobPutsDirName, ec)) n += e.exists();
    return n;
  }
};

TEST_F(BlobPutRecords, TheStartReadsOnlyTheFilesOfCutPutsAndRegistersWhatTheyHold) {
  put("cover:a", "a1");
  put("cover:b", "b1");
  put("cover:c", "c1");
  EXPECT_EQ(records(), 0u);  // new keys need none
  put("cover:a", "a2");      // a whole put over a live row: its record waits for a start
  EXPECT_EQ(records(), 1u);
  // A put of cover:b cut after its rename: its record and its file, the row still the old one.
  record_blob_put(data_dir(), "cover%3Ab", {sha_of("b1"), 2, "image/png"}, {sha_of("b2-new"), 6, "image/webp"});
  write_file_atomic(blob_path("cover%3Ab"), std::string_view("b2-new"));
  // One cut before its rename: the file is still the old one.
  record_blob_put(data_dir(), "cover%3Ac", {sha_of("c1"), 2, "image/png"}, {sha_of("c2"), 2, std::nullopt});
  EXPECT_EQ(records(), 3u);

  OpenedNames disk;
  EXPECT_EQ(settle_blob_puts(conn(), data_dir(), disk), 1u);
  EXPECT_EQ(disk.names, (std::set<std::string>{"cover%3Ab", "cover%3Ac"}));
  EXPECT_EQ(blob_row("cover:a")->sha256, sha_of("a2"));
  EXPECT_EQ(blob_row("cover:b")->sha256, sha_of("b2-new"));
  EXPECT_EQ(blob_row("cover:b")->byte_size, 6);
  EXPECT_EQ(blob_row("cover:b")->mime_type, "image/webp");
  EXPECT_EQ(push_row("cover:b")->push_state, "pending");
  EXPECT_EQ(blob_row("cover:c")->sha256, sha_of("c1"));
  EXPECT_EQ(records(), 0u);
  // Settled once: the next start reads nothing.
  OpenedNames again;
  EXPECT_EQ(settle_blob_puts(conn(), data_dir(), again), 0u);
  EXPECT_TRUE(again.names.empty());
}

TEST_F(BlobPutRecords, ARowLostWithTheOneBeforeItIsSettledToWhatTheFileHolds) {
  // Two puts over cover:k whose rows the power cut took both: the row is the first content, the file the
  // second's, and the record (the last put's) names the second as its old side.
  put("cover:k", "v1");
  record_blob_put(data_dir(), "cover%3Ak", {sha_of("v2"), 2, "image/png"}, {sha_of("v3"), 2, "image/png"});
  write_file_atomic(blob_path("cover%3Ak"), std::string_view("v2"));
  EXPECT_EQ(settle_blob_puts(conn(), data_dir()), 1u);
  EXPECT_EQ(blob_row("cover:k")->sha256, sha_of("v2"));
}

TEST_F(BlobPutRecords, ARecordGoesOnceItsRowIsOnDiskAndANewerOneStaysForItsOwnRow) {
  put("cover:a", "a1");
  put("cover:a", "a2");
  EXPECT_EQ(records(), 1u);  // the row's commit is not on disk yet
  EXPECT_TRUE(database_log_on_disk(conn()));
  EXPECT_EQ(records(), 0u);

  // A put whose row never comes (its registration fails) after one whose record still waits: the newer
  // record takes the name, and the older put's release leaves it for the next start.
  put("cover:a", "a3");
  exec("CREATE TRIGGER refuse_a4 BEFORE UPDATE ON blob_objects WHEN NEW.sha256 = '" + sha_of("a4") +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(put("cover:a", "a4"), CommandError);
  EXPECT_TRUE(database_log_on_disk(conn()));
  EXPECT_EQ(records(), 1u);
  exec("DROP TRIGGER refuse_a4");
  EXPECT_EQ(settle_blob_puts(conn(), data_dir()), 1u);
  EXPECT_EQ(blob_row("cover:a")->sha256, sha_of("a4"));
  EXPECT_EQ(records(), 0u);
}

TEST_F(BlobPutRecords, APutCutBeforeItsRowOverADeletedRowLeavesNoFileBehind) {
  struct Case {
    const char* rule;
    std::string row_digest;  // the deleted row's digest when the start comes
    std::string file;        // what blobs/cover%3Ad holds
    bool file_stays;
  };
  const Case cases[] = {
      {"cut after its rename", sha_of("d1"), "d2", false},
      {"cut before its rename", sha_of("d1"), "d1", false},
      {"a row that is not the one the put found", sha_of("other"), "d2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    put("cover:d", "d1");
    exec("UPDATE blob_objects SET deleted_at = 't', storage_uri = NULL, sha256 = '" + c.row_digest +
         "' WHERE key = 'cover:d'");
    record_blob_put(data_dir(), "cover%3Ad", {sha_of("d1"), 2, "image/png"}, {sha_of("d2"), 2, "image/png"});
    write_file_atomic(blob_path("cover%3Ad"), c.file);
    EXPECT_EQ(settle_blob_puts(conn(), data_dir()), 0u);
    EXPECT_EQ(std::filesystem::exists(blob_path("cover%3Ad")), c.file_stays);
    EXPECT_NE(blob_row("cover:d")->deleted_at, std::nullopt);
    EXPECT_EQ(records(), 0u);
    std::filesystem::remove(blob_path("cover%3Ad"));
  }
}

TEST_F(BlobPutRecords, TheSweepRemovesOnlyTheFilesOfDeletedRowsThatHoldTheirBytes) {
  put("cover:live", "x");
  put("cover:gone", "y");
  put("cover:back", "z1");
  put("cover:again", "w");
  put("cover:undated", "u");
  exec("UPDATE blob_objects SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), storage_uri = NULL "
       "WHERE key IN ('cover:gone', 'cover:back')");
  // The deleted rows of cover:back and cover:again are older than their files (a database put back from an
  // older copy): the one holds other bytes, the other the same bytes, stored again after the delete.
  write_file_atomic(blob_path("cover%3Aback"), std::string_view("z2"));
  exec("UPDATE blob_objects SET deleted_at = '2000-01-01T00:00:00.000Z', storage_uri = NULL WHERE key = 'cover:again'");
  // A mark that is no date proves nothing.
  exec("UPDATE blob_objects SET deleted_at = 't', storage_uri = NULL WHERE key = 'cover:undated'");
  write_file_atomic(blob_path("cover%3Anever"), std::string_view("no row names it: the only copy of these bytes"));
  write_file_atomic(blob_path("cover%3Alive.tmp"), std::string_view("a staging file: the staging sweep's"));
  write_file_atomic(blob_path("not%zzakey"), std::string_view("no key is written so"));
  EXPECT_EQ(remove_unregistered_blob_files(conn(), data_dir()), 1u);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(data_dir() / "blobs")) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"cover%3Aagain", "cover%3Aback", "cover%3Alive", "cover%3Alive.tmp",
                                         "cover%3Anever", "cover%3Aundated", "not%zzakey"}));
}

// Beside the commands the sweep removes a batch per hold of the connection: every proven file goes, the
// last batch a short one.
TEST_F(BlobPutRecords, TheSweepBesideTheCommandsRemovesEveryProvenFileBatchAfterBatch) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) put(fmt::format("cover:{:02}", i), fmt::format("bytes {}", i));
  exec("UPDATE blob_objects SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), storage_uri = NULL");
  db::Db db(std::move(conn()));
  EXPECT_TRUE(sweep_deleted_blob_files(db, data_dir()));
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(data_dir() / "blobs")) left.insert(e.path().filename());
  EXPECT_EQ(left, std::set<std::string>{});
}

}  // namespace
}  // namespace qm::blobs
