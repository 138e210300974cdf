// A database as an older release left it: the schema migrated only to version 24 (books still with
// their cover_url column and the cover state of version 24, the legacy table blobs in place), in a data
// directory of its own, for the tests of the moves the open makes. The test writes its legacy rows
// through `legacy()` and then opens the directory with open_legacy().
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>

#include "blobs/inline_blob_move.h"
#include "core/sqlite.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/sql_functions.h"
#include "library/cover_store.h"
#include "support/temp_dir.h"

namespace qm::testing_support {

class LegacyDatabase {
 public:
  LegacyDatabase() {
    std::filesystem::create_directories(data_dir());
    conn_ = sql::Connection::open((data_dir() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db::apply_connection_pragmas(*conn_);
    db::register_sql_functions(*conn_);
    db::run_schema_migrations(*conn_, 24, {});
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  // The version-24 connection; closed by open_legacy().
  sql::Connection& legacy() { return *conn_; }

  // The hooks of the two moves, as the application fills them.
  static db::OpenDatabaseHooks move_hooks() {
    db::OpenDatabaseHooks hooks;
    hooks.migrations.migrate_legacy_cover_urls = &library::migrate_legacy_cover_urls;
    hooks.migrations.migrate_inline_blobs = &blobs::migrate_inline_blobs;
    return hooks;
  }

  // Closes the legacy connection (when still open) and opens the directory as the application does.
  db::OpenedDatabase open_legacy(const db::OpenDatabaseHooks& hooks = move_hooks()) {
    conn_.reset();
    return db::open_database(data_dir(), hooks);
  }

 private:
  TempDir dir_;
  std::optional<sql::Connection> conn_;
};

}  // namespace qm::testing_support
