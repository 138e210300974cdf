#include "db/side_connection.h"

#include <sqlite3.h>

#include <array>
#include <utility>

namespace qm::db {

namespace {

constexpr int kSideOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

struct DbConfigSetting {
  int option;
  int value;
};
constexpr std::array<DbConfigSetting, 4> kSideDbConfig = {{
    {SQLITE_DBCONFIG_DEFENSIVE, 1},
    {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
    {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
    {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
}};

// SQLite silently cuts a value above its compiled-in maximum down to that maximum, so a build with
// lower ceilings keeps them.
struct LimitSetting {
  int id;
  int value;
};
constexpr std::array<LimitSetting, 8> kSideLimits = {{
    {SQLITE_LIMIT_LENGTH, 67'108'864},
    {SQLITE_LIMIT_SQL_LENGTH, 262'144},
    {SQLITE_LIMIT_COLUMN, 128},
    {SQLITE_LIMIT_EXPR_DEPTH, 64},
    {SQLITE_LIMIT_COMPOUND_SELECT, 16},
    {SQLITE_LIMIT_VDBE_OP, 1'000'000},
    {SQLITE_LIMIT_ATTACHED, 0},
    {SQLITE_LIMIT_WORKER_THREADS, 0},
}};

// A negative cache_size counts KiB: -8192 allows 8 MiB. The BEGIN is deferred, so the first later
// query that reads the file fixes the state seen, not the batch itself.
constexpr std::string_view kSideSessionBatch =
    "PRAGMA query_only=ON; PRAGMA mmap_size=0; PRAGMA cell_size_check=ON; PRAGMA cache_size=-8192; "
    "PRAGMA temp_store=MEMORY; BEGIN;";

}  // namespace

sql::Connection open_hardened_side_connection(const std::filesystem::path& path,
                                              const std::function<void(sql::Connection&)>& install_progress) {
  sql::Connection conn = sql::Connection::open(path.string(), kSideOpenFlags);
  sqlite3* db = conn.handle();
  for (const DbConfigSetting& setting : kSideDbConfig) {
    int now = -1;
    const int rc = sqlite3_db_config(db, setting.option, setting.value, &now);
    if (rc != SQLITE_OK) conn.fail(rc);
  }
  // SQLITE_LIMIT_VDBE_OP bounds the length of a prepared program, not how long it runs: execution is
  // bounded by the caller's progress callback (and its deadline).
  for (const LimitSetting& limit : kSideLimits) sqlite3_limit(db, limit.id, limit.value);
  sqlite3_busy_timeout(db, 5000);
  if (install_progress) install_progress(conn);
  conn.exec(kSideSessionBatch);
  return conn;
}

}  // namespace qm::db
