// A stage asks whether its id is the import's own in the same hold of the database as the rename that gives
// "bookfile:<id>" the staged bytes and the row that registers them: a book or another import's claim that
// comes while the copy runs without the lock is refused there, and nothing of the stage is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/command_error.h"
#include "core/files.h"
#include "db/db.h"
#include "db/query.h"
#include "import/book_import.h"
#include "support/forwarding_file_system.h"
#include "support/held_data_folder.h"
#include "support/path_only_sources.h"

namespace qm::import {
namespace {

namespace fs = std::filesystem;

// Runs `meanwhile` once, at the first flush: the flush of the staged copy, made without the lock.
class FlushHook final : public testing_support::ForwardingFileSystem {
 public:
  std::error_code fsync(int fd) override {
    if (meanwhile) std::exchange(meanwhile, nullptr)();
    return ForwardingFileSystem::fsync(fd);
  }
  std::function<void()> meanwhile;
};

TEST(StageClaim, AnIdTakenWhileTheCopyRunsIsRefusedBeforeTheRename) {
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"a book stored meanwhile",
       "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
       "VALUES ('b1', 'T', 'A', 'txt', 'f', 1, 't', 't')"},
      {"another import's claim meanwhile", "INSERT INTO book_import_cleanup(book_id, owner) VALUES ('b1', 'other-run')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::HeldDataFolder folder;
    db::Db& db = folder.db();
    const fs::path data = folder.data();
    write_file_atomic(folder.root() / "book.txt", std::string_view("the picked book"));
    FlushHook disk;
    disk.meanwhile = [&] {
      db.with([&](sql::Connection& conn) { conn.exec(c.sql); });
    };
    testing_support::PathOnlySources sources(disk, "this-run");
    try {
      run_book_import(db, data, {"b1", "txt", "text/plain", std::nullopt, PathSource{(folder.root() / "book.txt").string()}},
                      sources);
      ADD_FAILURE() << "staged";
    } catch (const CommandError& e) {
      EXPECT_EQ(e, CommandError::library_book_reappeared("Import ID already owns data"));
    }
    EXPECT_FALSE(disk.meanwhile) << "the copy never flushed";
    EXPECT_EQ(db.with([](sql::Connection& conn) {
                auto st = db::prepare_statement(conn, "SELECT count(*) FROM blob_objects WHERE key = 'bookfile:b1'");
                return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
              }),
              0);
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "blobs"), {}), 0) << "a file of the stage was left";
  }
}

}  // namespace
}  // namespace qm::import
