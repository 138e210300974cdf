// The everyday writes under a crash and a power cut. Each write runs in a forked child through the
// power-cut double of the file-system seam, first whole, then cut after each of its points in turn (every
// fsync, folder flush, rename, link and removal, and its end): once ended there with every change kept (a
// crash), once with what was never flushed undone (a power cut). The database is opened without the
// power-cut VFS, so its log keeps every commit made before the cut, as a log that reached the disk later
// would: the harshest case for a file a row names. After the next start's recovery, each state must keep
// what the write promises: a blob is its old content whole or its new one whole, never a row without its
// file; a plugin is one whole version and listed, or gone and not listed; an entry that a commit counts on
// is there.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "blobs/blob_file_removals.h"
#include "blobs/blob_key.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_sessions.h"
#include "blobs/blob_store.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "db/database.h"
#include "db/db.h"
#include "desktop/startup_manager.h"
#include "events/event_log.h"
#include "import/book_import.h"
#include "plugins/installed_plugins.h"
#include "plugins/plugin_asset_namespace.h"
#include "plugins/plugin_asset_store.h"
#include "support/blob_test_support.h"
#include "support/event_test_support.h"
#include "support/held_data_folder.h"
#include "support/image_files.h"
#include "support/path_only_sources.h"
#include "support/plugin_trees.h"
#include "support/power_cut_run.h"
#include "support/power_cut_vfs.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "support/zip_writer.h"
#include "sync/checkpoint_snapshot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using blobs::testing::put_record_count;
using testing_support::CutKind;
using testing_support::PowerCutRun;

// The span borrows the characters without copying them, so the text must outlive its use. The
// calls here pass it straight on as an argument, or hash it within the same expression.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The next start, as far as interrupted writes go: the blob recovery and the sweep of uninstalled plugins.
db::OpenedDatabase start_again(const fs::path& root) {
  // The opened database goes back to the caller, so that the checks run on the very connection the
  // recovery used and need no second open of the folder. The two blob steps and the plugin sweep
  // come before any check: a leftover file or folder found afterwards is one that recovery failed
  // to clear, not one it has yet to reach.
  db::OpenedDatabase opened = db::open_database(root / "data");
  blobs::settle_blob_puts(opened.connection, opened.data_dir.path());
  blobs::remove_unregistered_blob_files(opened.connection, opened.data_dir.path());
  plugins::remove_uninstalled_plugin_trees(root / "data" / "plugins");
  return opened;
}

// The key's blob as the page sees it: what get_blob serves must hash to what get_blob_info reports, and be
// one of `whole` (absent: "" stands for no blob).
void expect_blob_whole(sql::Connection& conn, const fs::path& data, std::string_view key,
                       const std::vector<std::string>& whole) {
  // The info and the bytes come from two separate calls, and comparing them is the point: a row of
  // one put beside the file of another would give a hash or a size that the served bytes do not
  // match.
  const std::optional<blobs::BlobInfo> info = blobs::resolve_blob_info(conn, data, key);
  const std::string served = text_of(blobs::read_blob_bytes(conn, data, key));
  if (info) {
    EXPECT_EQ(info->sha256, hex_lower(sha256(bytes_of(served)))) << key << " serves " << served;
    EXPECT_EQ(info->byte_size, served.size()) << key;
  }
  // An absent blob is looked up as the empty string, so a caller permits absence by putting "" in
  // the list. With {old, new} a missing blob fails the test; with {"", new} it passes, but the old
  // content would not.
  EXPECT_NE(std::find(whole.begin(), whole.end(), info ? served : std::string()), whole.end())
      << key << (info ? " holds " + served : std::string(" is absent"));
}

// Every live row of the given keys names a file that holds what the row says.
void expect_rows_with_files(sql::Connection& conn, const fs::path& data, const std::vector<std::string>& keys) {
  // A key without a live, stored row is skipped, so this check passes when nothing was registered.
  // Callers for which absence is a failure must check that themselves, as
  // expect_checkpoints_with_files does.
  for (const std::string& key : keys) {
    auto st = db::prepare_statement(
        conn, "SELECT sha256 FROM blob_objects WHERE key = ?1 AND deleted_at IS NULL AND storage_uri IS NOT NULL");
    const auto row = db::query_row_optional(st, {key}, [](const db::Row& r) { return r.text(0); });
    if (!row) continue;
    // The hash is taken from the file at the resolved path, read directly, and compared with the
    // row's own column, so this check does not lean on read_blob_bytes. A missing file ends the
    // check here, and the keys after it go unexamined.
    const std::optional<blobs::ResolvedBlob> blob = blobs::resolve_blob_file(conn, data, key);
    ASSERT_TRUE(blob) << "a live row without its file: " << key;
    EXPECT_EQ(hex_lower(sha256(bytes_of(testing_support::read_text_file(blob->path)))), *row) << key;
  }
}

// One entry of the table the parameterized test runs. The root handed to run and after_next_start
// is a fresh copy of the tree that before built, so no step may keep a path into the first tree.
// What run does through disk can be cut; what it does by plain calls is on the real disk and adds
// no point to cut at.
struct Write {
  const char* name;
  std::function<void(const fs::path& root)> before;  // on the real disk, once
  std::function<void(const fs::path& root, FileSystem& disk)> run;
  // Runs after the uncut write as well as after every cut, so it must accept the finished state
  // and the untouched one alike, and reject whatever lies between them that breaks the promise.
  std::function<void(const fs::path& root)> after_next_start;
};

// The two contents differ in length as well as in bytes, 12 against 20, so a mixed state shows in
// the reported size too.
constexpr std::string_view kOld = "the old blob";
constexpr std::string_view kNew = "the new blob, longer";
const std::string kOldMime = "image/png\nold";
// The length is given because the text holds a NUL: five characters of "text/", then CR, LF and
// NUL, then three of "new" make 11. Built from the bare literal, the string would stop at the NUL
// after 7 characters.
const std::string kNewMime = std::string("text/\r\n\0new", 11);

// These puts take no disk argument, so they lie outside the power-cut double, and the database is
// closed again on return. The tree can then be copied without an open connection on it.
void store_old_blobs_of(const fs::path& root, std::initializer_list<const char*> keys) {
  db::OpenedDatabase opened = db::open_database(root / "data");
  for (const char* key : keys)
    blobs::store_blob_bytes(opened.connection, opened.data_dir.path(), key, "image/png", bytes_of(kOld));
}

void store_old_blob(const fs::path& root) { store_old_blobs_of(root, {"cover:k"}); }

void store_old_blobs(const fs::path& root) { store_old_blobs_of(root, {"cover:k", "cover:j"}); }

// The database of a write that a power cut may undo in part: its commits are durable only once its log is.
sql::Connection open_cut_database(const fs::path& root) {
  // This opens the same database file that db::open_database uses, so the checks after the next
  // start read the commits that were made here and survived.
  return testing_support::open_through_power_cut_vfs(root / "data" / db::kDatabaseFileName);
}

// The key is wholly live (its row, which sync and the backup's inventory read, and its file holding `held`)
// or wholly deleted (no file once the start has swept).
void expect_live_or_deleted(sql::Connection& conn, const fs::path& data, std::string_view key,
                            const std::vector<std::string>& held) {
  // The row decides which promise applies. A live row, whatever became of its file, goes to the
  // content check and fails there if the file is gone, so a half-done delete cannot pass as a
  // deleted blob.
  auto st = db::prepare_statement(conn, "SELECT count(*) FROM blob_objects WHERE key = ?1 AND deleted_at IS NULL");
  if (db::query_row(st, {key}, [](const db::Row& r) { return r.integer(0); }) == 1) {
    expect_blob_whole(conn, data, key, held);
  } else {
    // The file is looked for under its encoded name, as in cover%3Ak for cover:k. This holds only
    // after start_again, since a file whose row is already marked deleted may still lie there
    // until the sweep.
    EXPECT_FALSE(fs::exists(data / "blobs" / blobs::percent_encode_blob_key(key))) << key;
  }
}

void expect_old_or_new_blob(const fs::path& root) {
  // The list has no empty string, so absence fails: the key held a blob before the write, and an
  // overwrite must not lose it at any point.
  db::OpenedDatabase opened = start_again(root);
  expect_blob_whole(opened.connection, opened.data_dir.path(), "cover:k", {std::string(kOld), std::string(kNew)});
}

// Commits a log of one event, the ground a checkpoint is taken on.
void commit_one_event(sql::Connection& conn) {
  // The event is the same on every call, id and clock included, and nothing is added to the log
  // between two snapshots of it. The case with two checkpoints of one stamp depends on that.
  const std::vector<events::EventRow> created = {
      events::testing::collection_created("c0", events::Hlc{1000, 0, "dev"}, "c0")};
  events::commit_events_tx(conn, created);
}

db::OpenedDatabase open_with_one_event(const fs::path& root) {
  db::OpenedDatabase opened = db::open_database(root / "data");
  commit_one_event(opened.connection);
  return opened;
}

// After the next start every checkpoint's snapshot has its file, holding what its row says; their keys.
std::vector<std::string> expect_checkpoints_with_files(const fs::path& root) {
  db::OpenedDatabase opened = start_again(root);
  auto st = db::prepare_statement(opened.connection, "SELECT blob_key FROM projection_checkpoints");
  const auto keys = db::query_rows(st, {}, [](const db::Row& r) { return r.text(0); });
  // Every key must resolve to a file first, because expect_rows_with_files passes over a key
  // without a live row. Together the two checks catch both a checkpoint whose blob row is gone and
  // one whose file holds other bytes.
  for (const std::string& key : keys)
    EXPECT_TRUE(blobs::resolve_blob_file(opened.connection, opened.data_dir.path(), key)) << key;
  expect_rows_with_files(opened.connection, opened.data_dir.path(), keys);
  return keys;
}

constexpr std::string_view kPluginId = "reader";

// The current version has three files and the retained one two, with extra.js in the current one
// alone. The uninstall check counts on the three: a tree that lost a file has a different size.
void install_reader_versions(const fs::path& root) {
  const fs::path plugins = root / "data" / "plugins";
  testing_support::write_text_file(plugins / "reader" / "manifest.json", R"({"id":"reader","version":"2.0.0"})");
  testing_support::write_text_file(plugins / "reader" / "main.js", "export const v = 2;");
  testing_support::write_text_file(plugins / "reader" / "extra.js", "export const extra = 2;");
  testing_support::write_text_file(plugins / ".rollback" / "reader" / "manifest.json", R"({"id":"reader","version":"1.0.0"})");
  testing_support::write_text_file(plugins / ".rollback" / "reader" / "main.js", "export const v = 1;");
}

const std::vector<Write>& writes() {
  // The list is built on the first call and shared from then on. The suite takes its size and its
  // test names from here, so a new entry becomes a test without any other change.
  static const std::vector<Write> all = {
      {"a put over an existing key", store_old_blob,
       [](const fs::path& root, FileSystem& disk) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         blobs::store_blob_bytes(opened.connection, opened.data_dir.path(), "cover:k", "image/png", bytes_of(kNew), disk);
       },
       expect_old_or_new_blob},
      {"a put over a key whose MIME types hold line feeds, returns and NUL",
       [](const fs::path& root) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         blobs::store_blob_bytes(opened.connection, opened.data_dir.path(), "cover:k", kOldMime, bytes_of(kOld));
       },
       [](const fs::path& root, FileSystem& disk) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         blobs::store_blob_bytes(opened.connection, opened.data_dir.path(), "cover:k", kNewMime, bytes_of(kNew), disk);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         expect_blob_whole(opened.connection, opened.data_dir.path(), "cover:k", {std::string(kOld), std::string(kNew)});
         // The MIME type is the one put with the content the file holds, byte for byte.
         const std::optional<blobs::BlobInfo> info = blobs::resolve_blob_info(opened.connection, opened.data_dir.path(), "cover:k");
         ASSERT_TRUE(info);
         // The content check above has left two possible hashes, so anything but the new content's
         // hash means the old content. A new file with the old MIME type fails here, and so does
         // the reverse, which neither the hash nor the size would show.
         EXPECT_EQ(info->mime_type, info->sha256 == hex_lower(sha256(bytes_of(kNew))) ? kNewMime : kOldMime);
       }},
      {"a write session's commit over an existing key", store_old_blob,
       [](const fs::path& root, FileSystem& disk) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         // The connection moves into the Db, while opened stays in scope because its data_dir is
         // still needed for the commit below.
         db::Db db(std::move(opened.connection));
         blobs::BlobWriteSessions sessions;
         blobs::blob_write_open_blocking(sessions, "cover:k");
         // The split at 7 gives "the new" and " blob, longer", 7 and 13 bytes. A session that kept
         // just one chunk would therefore yield content that is neither the old blob nor the whole
         // new one.
         const std::string_view halves[] = {kNew.substr(0, 7), kNew.substr(7)};
         for (std::string_view half : halves)
           blobs::blob_write_chunk_raw_blocking(sessions, "cover:k", {half.begin(), half.end()});
         blobs::blob_write_commit_blocking(sessions, db, opened.data_dir, "cover:k", std::nullopt, disk);
       },
       expect_old_or_new_blob},
      {"an import of a book with a cover",
       [](const fs::path& root) {
         (void)db::open_database(root / "data");
         testing_support::write_zip(root / "comic.cbz", {{"page1.png", testing_support::png_file(40, 60)}});
       },
       [](const fs::path& root, FileSystem& disk) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         db::Db db(std::move(opened.connection));
         testing_support::PathOnlySources sources(disk);
         import::run_book_import(db, opened.data_dir.path(),
                                 {"b1", "cbz", std::nullopt, std::nullopt, import::PathSource{(root / "comic.cbz").string()}},
                                 sources);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         // The import may have been cut before either row was registered, so absence is accepted
         // for both keys. What may not happen is a live row for the book or its cover whose file
         // is missing or holds other bytes.
         expect_rows_with_files(opened.connection, opened.data_dir.path(), {"bookfile:b1", "cover:b1"});
       }},
      {"a plugin asset", [](const fs::path& root) { (void)db::open_database(root / "data"); },
       [](const fs::path& root, FileSystem& disk) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         // The source file is written by a plain call, not through disk, so it is no part of the
         // write under test and adds no point to cut at.
         testing_support::write_text_file(root / "asset.bin", "asset bytes");
         plugins::store_plugin_asset(opened.connection, opened.data_dir.path(), kPluginId, "a1", std::nullopt, "a.bin",
                                     "application/octet-stream",
                                     UniqueFd(::open((root / "asset.bin").c_str(), O_RDONLY | O_CLOEXEC)), disk);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         const auto asset = plugins::get_plugin_asset(opened.connection, kPluginId, "a1");
         // No asset is a fair outcome of a cut before its commit. Once the asset is listed,
         // though, it must open at the revision it reports.
         if (!asset) return;
         // The open hashes the file against the asset's metadata.
         EXPECT_NO_THROW(plugins::open_plugin_asset(opened.connection, opened.data_dir.path(), kPluginId, "a1",
                                                    asset->revision));
       }},
      {"a checkpoint's snapshot", [](const fs::path& root) { (void)open_with_one_event(root); },
       [](const fs::path& root, FileSystem& disk) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         sync::write_checkpoint_snapshot(opened.connection, opened.data_dir.path(), "local", std::nullopt, disk);
       },
       [](const fs::path& root) { (void)expect_checkpoints_with_files(root); }},
      {"an import over its own earlier staging of other bytes",
       [](const fs::path& root) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         // This uses the key that the import of book b1 gives its own file, with other bytes than
         // book.txt holds, so the import meets an existing blob rather than a free name.
         blobs::store_blob_bytes(opened.connection, opened.data_dir.path(), "bookfile:b1", "text/plain", bytes_of(kOld));
         testing_support::write_text_file(root / "book.txt", std::string(kNew));
       },
       [](const fs::path& root, FileSystem& disk) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         db::Db db(std::move(opened.connection));
         testing_support::PathOnlySources sources(disk);
         import::run_book_import(db, opened.data_dir.path(),
                                 {"b1", "txt", "text/plain", std::nullopt, import::PathSource{(root / "book.txt").string()}},
                                 sources);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         // Absence is not accepted, although this is an import: the key already held the earlier
         // staging, so either that or the new book must be there whole.
         expect_blob_whole(opened.connection, opened.data_dir.path(), "bookfile:b1", {std::string(kOld), std::string(kNew)});
       }},
      {"a checkpoint's snapshot over an earlier one of the same stamp",
       [](const fs::path& root) {
         db::OpenedDatabase opened = open_with_one_event(root);
         sync::write_checkpoint_snapshot(opened.connection, opened.data_dir.path(), "local", std::nullopt);
       },
       [](const fs::path& root, FileSystem& disk) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         // The same pair of calls, std::nullopt and then 7, is used in the put-record test below,
         // which expects the second one to count as other content under the same key.
         sync::write_checkpoint_snapshot(opened.connection, opened.data_dir.path(), "local", 7, disk);
       },
       [](const fs::path& root) { EXPECT_EQ(expect_checkpoints_with_files(root).size(), 1u); }},
      {"delete_blob", store_old_blob,
       [](const fs::path& root, FileSystem& disk) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         blobs::delete_blob_object(opened.connection, opened.data_dir.path(), "cover:k", disk);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         auto st = db::prepare_statement(opened.connection,
                                         "SELECT count(*) FROM blob_objects WHERE key = 'cover:k' AND deleted_at IS NULL");
         if (db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); }) == 1) {
           // Wholly live: the row (which sync and the backup's inventory read) and its file.
           expect_blob_whole(opened.connection, opened.data_dir.path(), "cover:k", {std::string(kOld)});
         } else {
           // Wholly deleted: no file once the start has swept.
           EXPECT_FALSE(fs::exists(root / "data" / "blobs" / "cover%3Ak"));
         }
       }},
      {"a put over a key whose delete is not yet durable", store_old_blob,
       [](const fs::path& root, FileSystem& disk) {
         // Both steps share one connection whose commits a power cut can undo. The delete may
         // therefore come back to life after its file was due to go, while the put is already
         // giving the same name new content.
         sql::Connection conn = open_cut_database(root);
         blobs::delete_blob_object(conn, root / "data", "cover:k", disk);
         blobs::store_blob_bytes(conn, root / "data", "cover:k", "image/png", bytes_of(kNew), disk);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         // Three outcomes are fair: absent when the cut fell between the delete and the put, old
         // when the delete was undone or not reached, and new when the put held.
         expect_blob_whole(opened.connection, opened.data_dir.path(), "cover:k",
                           {std::string(), std::string(kOld), std::string(kNew)});
         expect_rows_with_files(opened.connection, opened.data_dir.path(), {"cover:k"});
       }},
      {"a delete then a put of another key", store_old_blob,
       [](const fs::path& root, FileSystem& disk) {
         sql::Connection conn = open_cut_database(root);
         blobs::delete_blob_object(conn, root / "data", "cover:k", disk);
         blobs::store_blob_bytes(conn, root / "data", "cover:j", "image/png", bytes_of(kNew), disk);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         expect_live_or_deleted(opened.connection, opened.data_dir.path(), "cover:k", {std::string(kOld)});
         // The setup stores cover:k alone, so cover:j has no old content to fall back to: it is
         // absent or new. For cover:k the new content is not accepted, as nothing puts it there.
         expect_blob_whole(opened.connection, opened.data_dir.path(), "cover:j", {std::string(), std::string(kNew)});
       }},
      {"a release of two blobs whose marks are not yet on disk, then a put", store_old_blobs,
       [](const fs::path& root, FileSystem& disk) {
         sql::Connection conn = open_cut_database(root);
         blobs::BlobFileRemovals removals(disk);
         // The keys are detached inside the transaction and the files removed after it. Removing a
         // file earlier would leave a live row without its file if the transaction were rolled
         // back.
         sql::in_deferred_transaction(conn, [&] {
           for (const char* key : {"cover:k", "cover:j"}) removals.detach(conn, root / "data", key);
         });
         removals.remove_files();
         blobs::store_blob_bytes(conn, root / "data", "cover:n", "image/png", bytes_of(kNew), disk);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         for (const char* key : {"cover:k", "cover:j"})
           expect_live_or_deleted(opened.connection, opened.data_dir.path(), key, {std::string(kOld)});
         expect_blob_whole(opened.connection, opened.data_dir.path(), "cover:n", {std::string(), std::string(kNew)});
       }},
      {"a delete whose file goes with the log's own checkpoint, then a put", store_old_blobs,
       [](const fs::path& root, FileSystem& disk) {
         sql::Connection conn = open_cut_database(root);
         // SQLite now tries a checkpoint after any commit that leaves at least one page in the
         // log. Its stock threshold is 1000 pages, which these few writes would not reach, so the
         // log would otherwise stay unflushed by this route for the whole run.
         conn.exec("PRAGMA wal_autocheckpoint = 1");
         blobs::delete_blob_object(conn, root / "data", "cover:k", disk);
         blobs::store_blob_bytes(conn, root / "data", "cover:n", "image/png", bytes_of(kNew), disk);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         expect_live_or_deleted(opened.connection, opened.data_dir.path(), "cover:k", {std::string(kOld)});
         expect_blob_whole(opened.connection, opened.data_dir.path(), "cover:n", {std::string(), std::string(kNew)});
       }},
      {"a put whose record goes with the log's own checkpoint, then another", store_old_blobs,
       [](const fs::path& root, FileSystem& disk) {
         sql::Connection conn = open_cut_database(root);
         conn.exec("PRAGMA wal_autocheckpoint = 1");
         blobs::store_blob_bytes(conn, root / "data", "cover:k", "image/png", bytes_of(kNew), disk);
         blobs::store_blob_bytes(conn, root / "data", "cover:j", "image/png", bytes_of(kNew), disk);
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = start_again(root);
         // Both keys held the old blob, so each must be old or new, and the first may be new while
         // the second is still old. Absence fails for both.
         for (const char* key : {"cover:k", "cover:j"})
           expect_blob_whole(opened.connection, opened.data_dir.path(), key, {std::string(kOld), std::string(kNew)});
         expect_rows_with_files(opened.connection, opened.data_dir.path(), {"cover:k", "cover:j"});
       }},
      {"an uninstall", install_reader_versions,
       [](const fs::path& root, FileSystem& disk) {
         db::Db db(db::open_database(root / "data").connection);
         plugins::uninstall_plugin(db, root / "data", kPluginId, {}, disk);
       },
       [](const fs::path& root) {
         (void)start_again(root);
         const fs::path plugins = root / "data" / "plugins";
         const auto listed = plugins::list_plugins(root / "data", {});
         ASSERT_TRUE(listed.has_value()) << listed.error();
         const bool is_listed = std::any_of(listed->begin(), listed->end(),
                                            [](const plugins::PluginEntry& e) { return e.id == kPluginId; });
         // The tree is compared with the listing, whichever way the uninstall went: a listed
         // plugin must have its three files, an unlisted one must have left nothing, not even its
         // retained version.
         const testing_support::Tree current = testing_support::tree_of(plugins / "reader");
         if (is_listed) {
           // One whole version: the current one as it was (the retained one may have gone first).
           EXPECT_EQ(current.size(), 3u) << ::testing::PrintToString(current);
         } else {
           EXPECT_TRUE(current.empty()) << ::testing::PrintToString(current);
           EXPECT_FALSE(fs::exists(plugins / ".rollback" / "reader"));
         }
         for (const fs::path& folder : {plugins, plugins / ".rollback"}) {
           std::error_code ec;
           // With the error code, a folder that does not exist gives an empty walk instead of an
           // exception, which matters because an uninstall may leave no .rollback folder behind.
           for (const auto& e : fs::directory_iterator(folder, ec))
             EXPECT_FALSE(e.path().filename().string().starts_with(".uninstalled-")) << e.path();
         }
       }},
      {"enabling start at login",
       [](const fs::path& root) {
         fs::create_directories(root / "config");
         (void)db::open_database(root / "data");
       },
       [](const fs::path& root, FileSystem& disk) {
         desktop::XdgAutostartManager manager(root / "config", {}, "com.quiremark.app", "Quiremark", "/q", disk);
         // The entry must be durable by the time this returns, since the commit below vouches for
         // it. Were the order turned round, a cut between the two would leave the setting without
         // its entry.
         manager.enable();
         // The setting that says so commits once the entry is written.
         db::OpenedDatabase opened = db::open_database(root / "data");
         opened.connection.exec("CREATE TABLE launch (at_startup INTEGER); INSERT INTO launch VALUES (1)");
       },
       [](const fs::path& root) {
         db::OpenedDatabase opened = db::open_database(root / "data");
         auto st = db::prepare_statement(opened.connection, "SELECT count(*) FROM sqlite_schema WHERE name = 'launch'");
         // Without the table the setting was not committed, and then the entry may be there or
         // not. The check is one way: a committed setting requires the entry, while an entry
         // without the setting breaks no promise.
         if (db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); }) == 0) return;
         desktop::XdgAutostartManager manager(root / "config", {}, "com.quiremark.app", "Quiremark", "/q");
         EXPECT_TRUE(manager.is_enabled()) << "the setting says enabled, the entry is gone";
       }},
  };
  return all;
}

// The parameter is an index into writes(), not the write itself.
class EverydayWriteCut : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EverydayWriteCut, EveryStateACrashOrAPowerCutLeavesKeepsWhatTheWritePromises) {
  const Write& write = writes()[GetParam()];
  testing_support::TempDir dir;
  const fs::path base = dir.path() / "base";
  const fs::path copy = dir.path() / "cut";
  const fs::path shadow = dir.path() / "shadow";
  // The setup runs once, and every run below starts from a copy of it. It must create the base
  // folder, as fs::copy fails on a source that does not exist.
  write.before(base);
  const auto fresh = [&] {
    // Clearing the copy first keeps the remains of one cut out of the next run. On the first call
    // there is nothing to remove, which remove_all does not treat as an error.
    fs::remove_all(copy);
    fs::copy(base, copy, fs::copy_options::recursive);
  };
  const auto run = [&](int cut, CutKind kind) {
    return testing_support::run_until_cut(shadow, cut, kind, [&](FileSystem& disk) { write.run(copy, disk); });
  };

  fresh();
  // Points are numbered from 1, so 0 cuts nowhere and the write runs to its end. This run yields
  // the number of points for the loops below, and its state must itself pass the check.
  const PowerCutRun whole = run(0, CutKind::Crash);
  ASSERT_EQ(whole.end, PowerCutRun::End::Finished) << whole.failure;
  write.after_next_start(copy);
  // The end of the write counts as a point, so a count of 1 could come from a write that did
  // nothing through the disk it was given. Such a write would pass every cut without testing
  // anything.
  ASSERT_GE(whole.flushes, 2);
  for (const CutKind kind : {CutKind::Crash, CutKind::PowerCut}) {
    // With 5 points, say, this makes 5 crashes and 5 power cuts, each on its own fresh copy. The
    // last cut falls at the write's end, where all its work is done but may not all be flushed.
    for (int cut = 1; cut <= whole.flushes; ++cut) {
      SCOPED_TRACE(::testing::Message() << (kind == CutKind::Crash ? "crash" : "power cut") << " after point " << cut
                                        << " of " << whole.flushes);
      fresh();
      // The write must pass the same points on every run: if it finished before reaching this one,
      // or failed, the end would not be Cut and the state left behind would not be the one named
      // in the trace.
      ASSERT_EQ(run(cut, kind).end, PowerCutRun::End::Cut);
      write.after_next_start(copy);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, EverydayWriteCut, ::testing::Range<std::size_t>(0, writes().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = writes()[info.param].name;
                           // GoogleTest takes letters, digits and underscores in these names, so
                           // "a checkpoint's snapshot" becomes a_checkpoint_s_snapshot. Test names
                           // must be unique, so two entries may not differ in punctuation alone.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// Every road that gives a blob's name new content over a row of other content writes the put's record
// before its rename, and drops it once the row it registered is on disk: a record left behind would be read
// again by every start, and would keep the data folder from being marked settled.

TEST(PutRecordRelease, EveryRoadDropsItsRecordOnceItsRowIsOnDisk) {
  using Step = std::function<void(db::Db&, const fs::path& data, const fs::path& root)>;
  // For each road, before leaves a blob under the key and put gives that key other content, which
  // is what calls for a record. The same content twice would not test it.
  struct Road {
    const char* name;
    Step before;
    Step put;
  } roads[] = {
      {"a store",
       [](db::Db& db, const fs::path& data, const fs::path&) {
         db.with([&](sql::Connection& conn) {
           blobs::store_blob_bytes(conn, data, "cover:k", "image/png", bytes_of("old"));
         });
       },
       [](db::Db& db, const fs::path& data, const fs::path&) {
         db.with([&](sql::Connection& conn) {
           blobs::store_blob_bytes(conn, data, "cover:k", "image/png", bytes_of("new"));
         });
       }},
      {"an import's copy over its own earlier staging",
       [](db::Db& db, const fs::path& data, const fs::path& root) {
         db.with([&](sql::Connection& conn) {
           blobs::store_blob_bytes(conn, data, "bookfile:b1", "text/plain", bytes_of("old"));
         });
         testing_support::write_text_file(root / "book.txt", "the new book");
       },
       [](db::Db& db, const fs::path& data, const fs::path& root) {
         testing_support::PathOnlySources sources(posix_file_system());
         import::run_book_import(
             db, data, {"b1", "txt", "text/plain", std::nullopt, import::PathSource{(root / "book.txt").string()}},
             sources);
       }},
      {"a checkpoint's snapshot over an earlier one of its key",
       [](db::Db& db, const fs::path& data, const fs::path&) {
         db.with([&](sql::Connection& conn) {
           commit_one_event(conn);
           sync::write_checkpoint_snapshot(conn, data, "local", std::nullopt);
         });
       },
       [](db::Db& db, const fs::path& data, const fs::path&) {
         db.with([&](sql::Connection& conn) { sync::write_checkpoint_snapshot(conn, data, "local", 7); });
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Each road gets a folder of its own, so the record counts below start without anything left
    // by the road before.
    testing_support::HeldDataFolder folder;
    db::Db& db = folder.db();
    const fs::path data = folder.data();
    const auto log_on_disk = [&] {
      // This is more than a question: the counts below go from 1 to 0 across this call, so asking
      // whether the log is on disk is also what lets the finished records go.
      return db.with([](sql::Connection& conn) { return blobs::database_log_on_disk(conn); });
    };
    road.before(db, data, folder.root());
    // Settling the setup first clears any record it may have left, so that the single record
    // counted after the put can be put down to that put.
    ASSERT_TRUE(log_on_disk());
    ASSERT_EQ(put_record_count(data), 0u);
    road.put(db, data, folder.root());
    // The count has to be taken before log_on_disk is called again, since that call is expected to
    // drop the record.
    EXPECT_EQ(put_record_count(data), 1u) << "the put over a row of other content was not recorded";
    EXPECT_TRUE(log_on_disk());
    EXPECT_EQ(put_record_count(data), 0u) << "the record outlived its row";
  }
}

}  // namespace
}  // namespace qm
