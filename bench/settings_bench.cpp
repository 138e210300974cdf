// Cost of the settings store on a migrated in-memory database: a batch of writes in one transaction
// (every statement prepared anew, as the store does), the general-settings check of a typical settings
// object, and the read of all synced preferences.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/sqlite.h"
#include "settings/general_settings.h"
#include "settings/kv_store.h"
#include "settings/preferences.h"
#include "db/schema.h"
#include "db/sql_functions.h"

namespace {

qm::sql::Connection migrated_connection() {
  qm::sql::Connection conn =
      qm::sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  qm::db::register_sql_functions(conn);
  qm::db::run_schema_migrations(conn, qm::db::kNoSchemaVersionLimit, {});
  return conn;
}

void BM_WriteAppKvBatch(benchmark::State& state) {
  qm::sql::Connection conn = migrated_connection();
  std::vector<qm::settings::KvWrite> writes;
  for (int i = 0; i < state.range(0); ++i) writes.push_back({"quire-mark-bench-" + std::to_string(i), "{\"v\":1}"});
  for (auto _ : state) qm::settings::write_app_kv_batch(conn, writes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteAppKvBatch)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ParseGeneralSettings(benchmark::State& state) {
  const std::string text =
      R"({"theme":"dark","fontSize":18,"language":"en","shortcuts":{"next":"ArrowRight","prev":"ArrowLeft"},)"
      R"("launchAtStartup":true,"fileAssociations":false,"recent":[1,2,3,4,5,6,7,8]})";
  for (auto _ : state) benchmark::DoNotOptimize(qm::settings::parse_general_settings(text));
}
BENCHMARK(BM_ParseGeneralSettings);

void BM_LoadSyncedPreferences(benchmark::State& state) {
  qm::sql::Connection conn = migrated_connection();
  for (int i = 0; i < state.range(0); ++i) {
    conn.exec("INSERT INTO synced_preferences VALUES ('pref-" + std::to_string(i) + "', '{\"on\":true}', 'now')");
  }
  for (auto _ : state) benchmark::DoNotOptimize(qm::settings::load_synced_preferences(conn));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadSyncedPreferences)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
