// The start as the application makes it (its setup, with the application's own seams for the database and
// the blob store, then its background recovery), over data folders as a user may leave them: no blob file
// goes that no row and no record names, whatever the database beside it; the file of a deleted row goes
// after a run that did not end settled; and an exit that leaves nothing waiting spares the next start its
// walks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/desktop_seams.h"
#include "app/desktop_setup.h"
#include "app/exit_steps.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_store.h"
#include "commands/startup_recovery.h"
#include "core/base64.h"
#include "db/database.h"
#include "db/db.h"
#include "db/query.h"
#include "core/sha256.h"
#include "support/headless_peer.h"
#include "support/plugin_trees.h"
#include "support/shell_test_support.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

struct DataFolder {
  testing_support::TempDir dir;
  fs::path data = shell::testing::peer_data_dir(dir.path());

  Files blob_files() const {
    Files files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "blobs", ec))
      files[e.path().filename().string()] = testing_support::read_text_file(e.path());
    return files;
  }
  void write_blob(const std::string& name, const std::string& text) const {
    testing_support::write_text_file(data / "blobs" / name, text);
  }
  // Work on the library with a connection of its own, closed at the end.
  void with_library(const std::function<void(sql::Connection&)>& work) const {
    db::OpenedDatabase opened = db::open_database(data);
    work(opened.connection);
  }
  void store(sql::Connection& conn, std::string_view key, std::string_view text) const {
    blobs::store_blob_bytes(conn, data, key, "image/png", as_bytes(text));
  }

  // One run of the application: its start, its background recovery, then `during` with the library, then
  // (when `exits`) its exit steps.
  void run(const std::function<void(sql::Connection&)>& during = {}, bool exits = false) const {
    const DesktopSeams all = default_desktop_seams();
    DesktopSeams seams;
    seams.open_database_hooks = all.open_database_hooks;
    seams.recover_blob_writes = all.recover_blob_writes;
    if (exits) seams.exit = all.exit;
    std::unique_ptr<shell::testing::TestApp> t =
        shell::testing::make_test_app(shell::AppBuilder(), dir.path(), {shell::testing::program_main_window()});
    setup_desktop_app(*t->app, seams);
    commands::startup_recovery_blocking(*t->app);
    if (during) t->app->state<db::Db>().with(during);
    if (exits) {
      shell::RunEvent exit{shell::RunEvent::Kind::Exit, std::nullopt};
      handle_run_event(*t->app, exit, seams.exit);
    }
  }
};

// Until a file made now is stamped later than `mark_ms` (milliseconds since the epoch): the file system
// stamps from a clock that may lag by a tick, and a file stored again must be seen as made after the delete.
void until_files_are_made_after(const fs::path& folder, std::int64_t mark_ms) {
  const fs::path probe = folder / "made-after-probe";
  for (;;) {
    testing_support::write_text_file(probe, "p");
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx), 0);
    const struct statx_timestamp& made = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_ctime;
    fs::remove(probe);
    if (static_cast<std::int64_t>(made.tv_sec) * 1000 + made.tv_nsec / 1'000'000 > mark_ms) return;
  }
}

// A library whose cover:k was deleted, copied aside, then cover:k stored again with `again` and cover:c
// stored; then the copy is put back beside the newer files.
std::function<void(const DataFolder&)> put_back_older_copy(std::string again) {
  return [again](const DataFolder& f) {
    std::int64_t deleted_ms = 0;
    f.with_library([&](sql::Connection& conn) {
      f.store(conn, "cover:a", "a1");
      f.store(conn, "cover:k", "k1");
      blobs::delete_blob_object(conn, f.data, "cover:k");
      blobs::database_log_on_disk(conn);
      auto mark = db::prepare_statement(
          conn, "SELECT CAST(round((julianday(deleted_at) - 2440587.5) * 86400000.0) AS INTEGER) FROM blob_objects "
                "WHERE key = 'cover:k'");
      deleted_ms = db::query_row(mark, {}, [](const db::Row& r) { return r.integer(0); });
    });
    const fs::path older = f.dir.path() / "older.db";
    fs::copy_file(f.data / db::kDatabaseFileName, older);
    until_files_are_made_after(f.data, deleted_ms);
    f.with_library([&](sql::Connection& conn) {
      f.store(conn, "cover:k", again);
      f.store(conn, "cover:c", "c1");
    });
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(f.data / (std::string(db::kDatabaseFileName) + suffix));
    fs::copy_file(older, f.data / db::kDatabaseFileName, fs::copy_options::overwrite_existing);
  };
}

TEST(BlobStart, NoFileGoesThatNoRowAndNoRecordNamesWhateverTheDatabaseBesideIt) {
  struct Case {
    const char* rule;
    std::function<void(const DataFolder&)> leave;
    Files kept;
  };
  const Case cases[] = {
      {"a database lost beside its book files",
       [](const DataFolder& f) {
         f.write_blob("bookfile%3Ab1", "the only copy of b1");
         f.write_blob("cover%3Ab1", "b1's cover");
         f.write_blob("bookfile%3Ab2", "the only copy of b2");
         f.write_blob("pluginasset%3Ahello%3A" + sha256_hex("an asset"), "an asset");
       },
       {{"bookfile%3Ab1", "the only copy of b1"},
        {"cover%3Ab1", "b1's cover"},
        {"bookfile%3Ab2", "the only copy of b2"},
        {"pluginasset%3Ahello%3A" + sha256_hex("an asset"), "an asset"}}},
      {"a database put back from an older copy, a key stored again with other bytes", put_back_older_copy("k2"),
       {{"cover%3Aa", "a1"}, {"cover%3Ak", "k2"}, {"cover%3Ac", "c1"}}},
      {"a database put back from an older copy, a key stored again with the same bytes", put_back_older_copy("k1"),
       {{"cover%3Aa", "a1"}, {"cover%3Ak", "k1"}, {"cover%3Ac", "c1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    DataFolder f;
    c.leave(f);
    f.run();
    EXPECT_EQ(f.blob_files(), c.kept);
    f.run();  // and at the start after that
    EXPECT_EQ(f.blob_files(), c.kept);
  }
}

TEST(BlobStart, TheFileOfADeletedRowGoesOnlyAfterARunThatDidNotEndSettled) {
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "after an exit that settled everything" : "after a run that ended otherwise");
    DataFolder f;
    // A run whose exit marks the folder settled, or one that just ends; either leaves cover:b deleted and
    // its file released once the delete's commit is on disk.
    f.with_library([&](sql::Connection& conn) {
      f.store(conn, "cover:a", "a1");
      f.store(conn, "cover:b", "b1");
    });
    f.run([&](sql::Connection& conn) { blobs::delete_blob_object(conn, f.data, "cover:b"); }, settled);
    EXPECT_EQ(fs::exists(f.data / "blobs-settled"), settled);
    EXPECT_EQ(f.blob_files(), (Files{{"cover%3Aa", "a1"}}));  // at the exit, or as the database closed
    // What a crash between a delete's mark and its removal leaves, made behind the program's back.
    f.write_blob("cover%3Ag", "g1");
    f.with_library([&](sql::Connection& conn) {
      conn.exec("INSERT INTO blob_objects (key, kind, byte_size, sha256, sync_required, created_at, deleted_at) "
                "VALUES ('cover:g', 'cover_image', 2, '" + sha256_hex("g1") +
                "', 1, 't', strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
    });
    f.run();
    EXPECT_FALSE(fs::exists(f.data / "blobs-settled"));  // taken by the start
    // Only a start that cannot count on the last run looks for what it left.
    Files expected{{"cover%3Aa", "a1"}};
    if (settled) expected["cover%3Ag"] = "g1";
    EXPECT_EQ(f.blob_files(), expected);
  }
}

}  // namespace
}  // namespace qm::app
