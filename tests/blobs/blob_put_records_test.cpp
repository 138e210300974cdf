// The records of puts over live blobs and what the start makes of them: only the files of puts that were
// cut between their rename and their row are read, each key ends with the row of the content its file
// holds, and the records go once the database's log is on disk; and the sweep of the files of deleted rows
// that a run which did not end settled leaves.
#include "blobs/blob_put_records.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "db/db.h"
#include "core/command_error.h"
#include "core/log.h"
#include "db/database.h"
#include "db/query.h"
#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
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
  std::size_t records() const { return testing::put_record_count(data_dir()); }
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

// A put cut between its rename and its row, with MIME types and keys of any bytes: the start registers the
// new content with its MIME type byte for byte.
TEST_F(BlobPutRecords, ARecordHoldsMimeTypesAndKeysOfAnyBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string key, old_mime, new_mime;
  } cases[] = {
      {"cover:lf", "image/png\nx", "image/webp\n"},
      {"cover:cr", "a\r\nb", "\r"},
      {"cover:nul", "image/png\0tail"s, "\0"s},
      {"cover:latin", "image/\xE9", "text/\xFF\xFE plain"},
      {"cover:a\nkey", "m", "n\n\n"},
      {"cover:\r\0\xE9"s, "old", "new"},
      {"cover:- 0 m", "- 0 -", "m"},
  };
  const auto hex_mime = [&](std::string_view key) {
    auto st = db::prepare_statement(conn(), "SELECT lower(hex(mime_type)) FROM blob_objects WHERE key = ?1");
    return db::query_row(st, {key}, [](const db::Row& r) { return r.optional_text(0); });
  };
  std::filesystem::create_directories(data_dir() / "blobs");
  for (const auto& c : cases) {
    const std::string name = percent_encode_blob_key(c.key);
    const std::string old_text = "old " + c.key, new_text = "new content of " + c.key;
    // The row of the old content, and the file the cut put renamed into place.
    write_file_atomic(blob_path(name), std::string_view(new_text));
    register_blob_object(conn(), c.key, c.old_mime, static_cast<std::int64_t>(old_text.size()), sha_of(old_text), name);
    record_blob_put(data_dir(), name, {sha_of(old_text), static_cast<std::int64_t>(old_text.size()), c.old_mime},
                    {sha_of(new_text), static_cast<std::int64_t>(new_text.size()), c.new_mime});
  }
  EXPECT_EQ(settle_blob_puts(conn(), data_dir()), std::size(cases));
  for (const auto& c : cases) {
    auto st = db::prepare_statement(conn(), "SELECT sha256, byte_size FROM blob_objects WHERE key = ?1");
    const auto row = db::query_row(st, {c.key}, [](const db::Row& r) { return std::pair(r.text(0), r.integer(1)); });
    const std::string new_text = "new content of " + c.key;
    EXPECT_EQ(row, std::pair(sha_of(new_text), static_cast<std::int64_t>(new_text.size()))) << c.key;
    EXPECT_EQ(hex_mime(c.key), hex_lower(std::string_view(c.new_mime))) << c.key;
  }
  EXPECT_EQ(records(), 0u);
}

// What the records' folder holds besides records is passed by, logged and left as it is: a named pipe that
// nobody writes, links to a large file and to a device, a regular file over a record's bound, a folder and
// bytes that are no record. The record beside them is settled all the same.
TEST_F(BlobPutRecords, TheStartReadsOnlyRegularFilesOfARecordsSizeAndLogsWhatItPassesBy) {
  put("cover:k", "v1");
  record_blob_put(data_dir(), "cover%3Ak", {sha_of("v1"), 2, "image/png"}, {sha_of("v2"), 2, "image/png"});
  write_file_atomic(blob_path("cover%3Ak"), std::string_view("v2"));

  const std::filesystem::path puts = data_dir() / kBlobPutsDirName;
  const std::filesystem::path large = data_dir() / "large.bin";
  {
    const UniqueFd f(::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(f.get(), 0);
    ASSERT_EQ(::ftruncate(f.get(), off_t{256} << 20), 0);  // sparse: 256 MiB that take no room
  }
  ASSERT_EQ(::mkfifo((puts / "a-pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(large, puts / "a-link-to-a-large-file");
  std::filesystem::create_symlink("/dev/zero", puts / "a-link-to-a-device");
  std::filesystem::create_directory(puts / "a-folder");
  write_file_atomic(puts / "junk", std::string_view("\x01\x02 not a record\n"));
  write_file_atomic(puts / "too-large", std::string(70'000, '{'));
  write_file_atomic(puts / "a\nforged line\xE9", std::string_view("junk"));
  const std::set<std::string> others = {"a-pipe", "a-link-to-a-large-file", "a-link-to-a-device", "a-folder",
                                        "junk", "too-large", "a\nforged line\xE9"};

  log::Capture capture;
  EXPECT_EQ(settle_blob_puts(conn(), data_dir()), 1u);
  EXPECT_EQ(blob_row("cover:k")->sha256, sha_of("v2"));
  std::set<std::string> logged;
  for (const auto& r : capture.records()) {
    if (r.level != log::Level::Warn) continue;
    EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
    for (const std::string& name : others)
      if (r.message.starts_with("interrupted blob write " + item_text(name) + " not settled: "))
        logged.insert(name);
  }
  EXPECT_EQ(logged, others);
  EXPECT_EQ(testing_support::names_in(puts), others);  // the settled record went, nothing else did
}

// The blob file a record names is hashed only when it is a regular file, opened without following a link
// and without blocking: a named pipe in its place cannot hold the start, and a link to a file that holds the
// new content registers nothing.
TEST_F(BlobPutRecords, TheStartHashesOnlyARegularBlobFileAndFollowsNoLink) {
  const std::filesystem::path elsewhere = data_dir() / "elsewhere";
  write_file_atomic(elsewhere, std::string_view("l2"));
  struct Case {
    std::string key, name;
    std::function<void(const std::filesystem::path&)> replace;
  } cases[] = {
      {"cover:p", "cover%3Ap", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"cover:l", "cover%3Al", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(elsewhere, p); }},
  };
  for (const Case& c : cases) {
    put(c.key, "l1");
    record_blob_put(data_dir(), c.name, {sha_of("l1"), 2, "image/png"}, {sha_of("l2"), 2, "image/png"});
    std::filesystem::remove(blob_path(c.name));
    c.replace(blob_path(c.name));
  }
  EXPECT_EQ(settle_blob_puts(conn(), data_dir()), 0u);
  for (const Case& c : cases) EXPECT_EQ(blob_row(c.key)->sha256, sha_of("l1")) << c.key;
}

// The records' folder is opened without following a link: one in its place is not read through, and what
// it points to stays as it is. In the folder, only the temporary name of a record's own write (what a write
// cut before its rename leaves) is swept; any other dot file stays.
TEST_F(BlobPutRecords, TheRecordsFolderIsNotFollowedAndOnlyARecordsOwnCutWriteIsSwept) {
  put("cover:k", "v1");
  record_blob_put(data_dir(), "cover%3Ak", {sha_of("v1"), 2, "image/png"}, {sha_of("v2"), 2, "image/png"});
  write_file_atomic(blob_path("cover%3Ak"), std::string_view("v2"));
  const std::filesystem::path puts = data_dir() / kBlobPutsDirName;
  const std::filesystem::path moved = data_dir() / "moved-puts";
  std::filesystem::rename(puts, moved);
  std::filesystem::create_directory_symlink(moved, puts);
  log::Capture capture;
  EXPECT_EQ(settle_blob_puts(conn(), data_dir()), 0u);
  EXPECT_EQ(blob_row("cover:k")->sha256, sha_of("v1"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(moved), {}), 1);
  const auto logged = capture.records();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const auto& r) {
    return r.level == log::Level::Warn && r.message.starts_with("interrupted blob writes not settled: ");
  }));

  std::filesystem::remove(puts);
  std::filesystem::rename(moved, puts);
  const std::string record = sha_of("cover%3Ak");
  const std::string cut_write = "." + record + ".0123456789ab.tmp";
  const std::set<std::string> others = {".hidden", ".notes.tmp", "." + record + ".tmp",
                                        "." + record + ".0123456789AB.tmp", ".." + record + ".0123456789ab.tmp"};
  for (const std::string& name : others) write_file_atomic(puts / name, std::string_view("not the program's"));
  write_file_atomic(puts / cut_write, std::string_view("{"));
  EXPECT_EQ(settle_blob_puts(conn(), data_dir()), 1u);
  EXPECT_EQ(blob_row("cover:k")->sha256, sha_of("v2"));
  EXPECT_EQ(testing_support::names_in(puts), others);
}

// The writer and the start hold one bound: the largest record the writer writes (the longest file name,
// MIME types of the recorded bound, sizes of 20 characters) is read back and settled; a longer MIME type is
// recorded as none, so that the row keeps its stored type; a file name past the bound is refused unwritten.
TEST_F(BlobPutRecords, TheLargestRecordIsReadBackAndALongerMimeTypeIsRecordedAsNone) {
  const std::string at_bound(kMaxRecordedMimeBytes, 'n'), past_bound(kMaxRecordedMimeBytes + 1, 'm');
  struct Case {
    std::string key, new_mime, row_mime_after;
  } cases[] = {
      {"cover:" + std::string(kMaxBlobFileNameBytes - 8, 'a'), at_bound, at_bound},
      {"cover:" + std::string(kMaxBlobFileNameBytes - 8, 'b'), past_bound, at_bound},
  };
  std::filesystem::create_directories(data_dir() / "blobs");
  for (const Case& c : cases) {
    const std::string name = percent_encode_blob_key(c.key);
    ASSERT_EQ(name.size(), kMaxBlobFileNameBytes);
    std::ofstream(blob_path(name), std::ios::binary) << "new";  // a name too long for a temporary beside it
    register_blob_object(conn(), c.key, at_bound, 3, sha_of("old"), name);
    record_blob_put(data_dir(), name, {sha_of("old"), std::numeric_limits<std::int64_t>::min(), at_bound},
                    {sha_of("new"), std::numeric_limits<std::int64_t>::min(), c.new_mime});
    EXPECT_LE(std::filesystem::file_size(data_dir() / kBlobPutsDirName / sha_of(name)), kMaxPutRecordBytes);
  }
  EXPECT_EQ(settle_blob_puts(conn(), data_dir()), std::size(cases));
  for (const Case& c : cases) {
    EXPECT_EQ(blob_row(c.key)->sha256, sha_of("new"));
    EXPECT_EQ(blob_row(c.key)->mime_type, c.row_mime_after);
  }
  EXPECT_THROW(record_blob_put(data_dir(), std::string(kMaxBlobFileNameBytes + 1, 'x'), {sha_of("old"), 3, "a"},
                               {sha_of("new"), 3, "b"}),
               CommandError);
  EXPECT_EQ(records(), 0u);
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
