// The entity registry's revision against the least the same read could cost: read_entity_registry_revision
// over 10,000 entities, 50,000 aliases and 5,000 redirects (three json_array statements hashed into one
// SHA-256 stream) against plain SELECTs of the same columns of the same rows in the same order, every text
// read; counter revision_vs_select.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "assistant/entity_registry.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "core/transaction.h"
#include "db/database.h"
#include "raw_statement.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;
using qm::bench::step_raw;

struct BenchRegistry {
  std::filesystem::path dir = qm::bench::bench_dir("entities");
  qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");

  BenchRegistry() {
    qm::sql::Connection& conn = db.connection;
    // Five aliases an entity; the second half of the entities merged into the first half (flat redirects).
    conn.exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO entities (id, kind, canonical_name, created_at, updated_at, updated_event_id) "
        "SELECT printf('entity-%05d', i), 'person', printf('Person Number %05d', i), 't', 't', "
        "lower(hex(randomblob(16))) FROM n;"
        "WITH RECURSIVE a(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM a WHERE j < 4) "
        "INSERT INTO entity_aliases (entity_id, alias, created_at) "
        "SELECT id, printf('%s alias %d', canonical_name, j), 't' FROM entities, a;"
        "INSERT INTO entity_redirects (merged_id, keep_id, updated_at, updated_event_id) "
        "SELECT printf('entity-%05d', i + 5000), printf('entity-%05d', i), 't', lower(hex(randomblob(16))) "
        "FROM (WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) SELECT i FROM n);"
        "COMMIT;");
  }
  ~BenchRegistry() {
    db.connection = {};
    std::filesystem::remove_all(dir);
  }
};

void BM_EntityRegistryRevision(benchmark::State& state) {
  BenchRegistry registry;
  qm::sql::Connection& conn = registry.db.connection;
  qm::sql::Statement entities =
      conn.prepare("SELECT id,kind,canonical_name,updated_event_id FROM entities ORDER BY id");
  qm::sql::Statement aliases = conn.prepare("SELECT entity_id,alias FROM entity_aliases ORDER BY entity_id,alias");
  qm::sql::Statement redirects =
      conn.prepare("SELECT merged_id,keep_id,updated_event_id FROM entity_redirects ORDER BY merged_id");
  double revision_seconds = 0, select_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string revision = qm::sql::in_rolled_back_transaction(
        conn, [&] { return qm::assistant::read_entity_registry_revision(conn); });
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(revision.data());
    const auto t1 = Clock::now();
    qm::sql::in_rolled_back_transaction(
        conn, [&] { benchmark::DoNotOptimize(step_raw(entities) + step_raw(aliases) + step_raw(redirects)); });
    select_seconds += seconds_since(t1);
    revision_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["revision_vs_select"] = revision_seconds / select_seconds;
}
BENCHMARK(BM_EntityRegistryRevision)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
