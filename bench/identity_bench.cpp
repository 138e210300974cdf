// Identity consolidation against the plain work it is made of, in one run:
// - identity_consolidation_snapshot over 10,000 entities with 50,000 aliases and 500 source memories
//   against the SELECTs it is made of (the profile row, the three registry statements, the source ids,
//   each source row and its newest event id); counter snapshot_vs_selects (goal <= 2);
// - identity_work_append of a 48,000-byte page against a plain INSERT of the same row plus one snapshot
//   build; counter append_vs_insert_and_build (goal <= 1.2).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "assistant/identity_consolidation.h"
#include "assistant/identity_work.h"
#include "assistant/memory_record.h"
#include "assistant/memory_store.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "core/transaction.h"
#include "db/database.h"
#include "db/local_device.h"
#include "db/query.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;

// Member initialisers run before the constructor body, so the database is open and the device id
// obtained by the time fill() writes its rows. The benchmarks hold a reference to db.connection,
// so the object has to outlive that reference.
struct IdentityBenchDatabase {
  explicit IdentityBenchDatabase(std::string_view name) : dir(qm::bench::bench_dir(name)) { fill(); }
  ~IdentityBenchDatabase() {
    // Members are destroyed only after this body ends, so the connection is replaced by an empty
    // one here. Otherwise the directory would be removed while the database in it was still open.
    db.connection = {};
    std::filesystem::remove_all(dir);
  }

  void fill() {
    qm::sql::Connection& conn = db.connection;
    // One transaction covers all the rows, so the 60,000 entity and alias inserts do not each pay
    // for a commit.
    qm::sql::in_immediate_transaction(conn, [&] {
      for (int i = 0; i < 10'000; ++i) {
        // Zero padding makes text order match numeric order: entity-00042 sorts before
        // entity-00100, as ORDER BY id expects.
        const std::string id = fmt::format("entity-{:05}", i);
        qm::db::execute_cached(conn,
                               "INSERT INTO entities (id,kind,canonical_name,created_at,updated_at,updated_event_id) "
                               "VALUES (?1,'person',?2,'t','t',?3)",
                               {id, fmt::format("Person {}", i), fmt::format("event-{:05}", i)});
        for (int a = 0; a < 5; ++a)
          qm::db::execute_cached(conn, "INSERT INTO entity_aliases (entity_id,alias,created_at) VALUES (?1,?2,'t')",
                                 {id, fmt::format("Alias {} {}", i, a)});
      }
      for (int i = 0; i < 500; ++i) {
        qm::assistant::Memory m;
        m.id = fmt::format("memory-{:05}", i);
        // Scopes alternate between the two that the source query accepts, and evidence_count runs
        // from 3 to 7, so all 500 memories pass its threshold of 3. Memory 7, for instance, gets
        // scope user and a count of 5.
        m.scope = i % 2 ? "user" : "global";
        m.kind = "fact";
        m.content = fmt::format("The reader likes topic {} and returns to it often.", i);
        m.importance = 0.5;
        m.evidence_count = 3 + i % 5;
        m.status = "active";
        m.created_at = m.updated_at = "2024-01-01T00:00:00.000Z";
        qm::assistant::put_memory(conn, m);
      }
    });
  }

  // The declaration order matters: db is opened under dir, and device is read through
  // db.connection.
  std::filesystem::path dir;
  qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");
  std::string device = qm::db::ensure_local_device(db.connection);
};

// The plain reads the snapshot is made of, without hashing or records.
void plain_snapshot_selects(qm::sql::Connection& conn) {
  // A single read transaction gives all the statements the same view of the database and spares
  // each lookup a transaction of its own.
  qm::sql::in_deferred_transaction(conn, [&] {
    auto profile = qm::db::prepare_cached_statement(
        conn, "SELECT summary,updated_event_id,traits_json FROM user_profile WHERE id='local'");
    benchmark::DoNotOptimize(qm::db::query_row_optional(*profile, {}, [](const qm::db::Row& r) {
      return std::tuple(r.optional_text(0), r.optional_text(1), r.text(2));
    }));
    // Each row comes back as one JSON text, so a single column is read whatever the number of
    // fields. fill() adds no redirects.
    for (const char* sql :
         {"SELECT json_array(id,kind,canonical_name,updated_event_id) FROM entities ORDER BY id",
          "SELECT json_array(entity_id,alias) FROM entity_aliases ORDER BY entity_id,alias",
          "SELECT json_array(merged_id,keep_id,updated_event_id) FROM entity_redirects ORDER BY merged_id"}) {
      auto st = qm::db::prepare_cached_statement(conn, sql);
      benchmark::DoNotOptimize(qm::db::query_rows(*st, {}, [](const qm::db::Row& r) { return r.text(0); }));
    }
    auto ids = qm::db::prepare_cached_statement(
        conn,
        "SELECT id FROM memories WHERE status='active' AND scope IN ('user','global') AND (evidence_count>=3 OR "
        "pinned=1) ORDER BY id");
    // The ids are collected first, then two lookups run for each one: 500 sources cost 1,000
    // lookups on top of this list.
    const auto listed = qm::db::query_rows(*ids, {}, [](const qm::db::Row& r) { return r.text(0); });
    auto row = qm::db::prepare_cached_statement(conn, "SELECT * FROM memories WHERE id=?1 AND status='active'");
    auto last = qm::db::prepare_cached_statement(
        conn,
        "SELECT id FROM domain_events WHERE aggregate_type='memory' AND aggregate_id=?1 ORDER BY rowid DESC LIMIT 1");
    // Both statements are prepared once above and only bound to a new id here. The optional form
    // accepts a memory that has no event.
    for (const std::string& id : listed) {
      benchmark::DoNotOptimize(qm::db::query_row_optional(*row, {id}, [](const qm::db::Row& r) {
        return std::tuple(r.text(0), r.text(1), r.text(2), r.text(3));
      }));
      benchmark::DoNotOptimize(qm::db::query_row_optional(*last, {id}, [](const qm::db::Row& r) { return r.text(0); }));
    }
  });
}

void BM_IdentitySnapshot10000Entities(benchmark::State& state) {
  IdentityBenchDatabase bench("identity-snapshot");
  qm::sql::Connection& conn = bench.db.connection;
  double snapshot_seconds = 0, baseline_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto snapshot = qm::assistant::read_identity_consolidation_snapshot(conn);
    // The time is taken before the size check and the baseline, so neither counts towards the
    // snapshot.
    const double s = seconds_since(t0);
    if (snapshot.sources.size() != 500) state.SkipWithError("the sources were not all listed");
    benchmark::DoNotOptimize(snapshot);

    const auto t1 = Clock::now();
    plain_snapshot_selects(conn);
    baseline_seconds += seconds_since(t1);
    snapshot_seconds += s;
    state.SetIterationTime(s);
  }
  // A ratio of sums, not a mean of ratios: totals of 90 ms and 60 ms give 1.5.
  state.counters["snapshot_vs_selects"] = snapshot_seconds / baseline_seconds;
}
BENCHMARK(BM_IdentitySnapshot10000Entities)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_IdentityWorkAppend48000(benchmark::State& state) {
  IdentityBenchDatabase bench("identity-work-append");
  qm::sql::Connection& conn = bench.db.connection;
  // Read once, outside the timed spans, and passed to every append and to the compaction.
  const std::string revision = qm::assistant::read_identity_consolidation_snapshot(conn).revision;
  // The wrapper takes 8 bytes, six before the filler and two after, so 47,992 filler characters
  // make exactly 48,000 bytes of valid JSON.
  const std::string page = "{\"a\":\"" + std::string(48'000 - 8, 'x') + "\"}";
  conn.exec("CREATE TABLE plain_pages (page_index INTEGER PRIMARY KEY, json TEXT NOT NULL)");
  double append_seconds = 0, baseline_seconds = 0;
  std::int64_t index = 0;
  for (auto _ : state) {
    // At the page limit the work is compacted and the plain table emptied, outside both timed
    // spans. index keeps counting afterwards, so this branch runs at most once per run and the
    // primary key never repeats.
    if (index == qm::assistant::kMaxLiveIdentityPages) {
      qm::assistant::compact_identity_work(conn, revision, index, "{}");
      conn.exec("DELETE FROM plain_pages");
    }
    const auto t0 = Clock::now();
    auto receipt = qm::assistant::append_identity_work_page(conn, revision, index, page);
    const double s = seconds_since(t0);
    if (receipt.status != "appended") state.SkipWithError("the page was not appended");

    const auto t1 = Clock::now();
    // The build and the insert share one transaction, so the baseline pays for one commit.
    qm::sql::in_immediate_transaction(conn, [&] {
      benchmark::DoNotOptimize(qm::assistant::build_identity_consolidation_snapshot(conn));
      // Prepared inside the timed span, so the baseline includes this cost on each iteration.
      auto st = qm::db::prepare_statement(conn, "INSERT INTO plain_pages(page_index,json) VALUES(?1,?2)");
      qm::db::execute(st, {index, page});
    });
    baseline_seconds += seconds_since(t1);
    append_seconds += s;
    ++index;
    state.SetIterationTime(s);
  }
  state.counters["append_vs_insert_and_build"] = append_seconds / baseline_seconds;
}
// The fixed count sets how many pages a run writes: indexes 0 to 59, or 2,880,000 bytes on each
// side.
BENCHMARK(BM_IdentityWorkAppend48000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
