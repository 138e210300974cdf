// Cost of the schema runner: the whole migration table on a new in-memory database (what the archive
// preflight pays for its expected schema) and the no-op run on an up-to-date one (paid twice per open).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "core/sqlite.h"
#include "db/schema.h"
#include "db/sql_functions.h"

namespace {

qm::sql::Connection new_connection() {
  qm::sql::Connection conn =
      qm::sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  conn.exec("PRAGMA foreign_keys = ON;");
  qm::db::register_sql_functions(conn);
  return conn;
}

void BM_MigrateFreshDatabase(benchmark::State& state) {
  for (auto _ : state) {
    qm::sql::Connection conn = new_connection();
    qm::db::run_schema_migrations(conn, qm::db::kNoSchemaVersionLimit, {});
  }
}
BENCHMARK(BM_MigrateFreshDatabase)->Unit(benchmark::kMillisecond);

void BM_MigrateUpToDateDatabase(benchmark::State& state) {
  qm::sql::Connection conn = new_connection();
  qm::db::run_schema_migrations(conn, qm::db::kNoSchemaVersionLimit, {});
  for (auto _ : state) qm::db::run_schema_migrations(conn, qm::db::kNoSchemaVersionLimit, {});
}
BENCHMARK(BM_MigrateUpToDateDatabase)->Unit(benchmark::kMicrosecond);

}  // namespace
