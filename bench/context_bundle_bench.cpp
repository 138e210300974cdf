// The context bundle reads against the plain work they are made of, in one run:
// - context_bundle_read of a stored 512-item bundle of about 1 MiB (full re-validation: decode, canonical
//   text, SHA-256, item rows) against SELECTing its content_json and item rows and parsing content_json
//   with the strict reader; counter read_vs_selects (goal <= 3);
// - profile_context with 1,000 source memories against the SELECTs it is made of (traits, ids, and per
//   memory its row and newest event id); counter profile_context_vs_selects (goal <= 2);
// - 10,000 annotation inserts with the context source triggers against the same inserts on a copy of
//   the schema without them; counter trigger_share, the share of the time the triggers add (reported).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <span>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/context_bundle.h"
#include "assistant/context_bundle_history.h"
#include "assistant/context_source_clock.h"
#include "assistant/memory_record.h"
#include "assistant/memory_store.h"
#include "assistant/profile_context.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "core/transaction.h"
#include "db/database.h"
#include "db/local_device.h"
#include "db/query.h"
#include "events/event_log.h"
#include "json/decode.h"
#include "json/value.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;
using Json = nlohmann::json;

// A scratch database in a directory of its own. The members initialise in declaration order, and
// each needs the one before it: `dir` gives the path that `db` opens, and `device` is read through
// that open connection, so they must not be reordered.
struct BenchDatabase {
  explicit BenchDatabase(std::string_view name) : dir(qm::bench::bench_dir(name)) {}
  ~BenchDatabase() {
    // Member destructors run only after this body, so the connection is replaced by an empty one
    // here; otherwise the directory would be removed while the database in it was still open.
    db.connection = {};
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");
  std::string device = qm::db::ensure_local_device(db.connection);
};

// Wraps a bundle in the event that publishes it. The aggregate id is taken from the bundle's own
// "version", so the two can't differ; `at` throws if that member is absent.
qm::events::EventRow published_event(const std::string& device, const Json& bundle) {
  qm::events::EventRow e;
  e.id = "publish-1";
  e.type = "context.bundlePublished";
  e.hlc = {1'700'000'000'000, 0, device};
  e.aggregate_type = "contextBundle";
  e.aggregate_id = bundle.at("version").get<std::string>();
  e.payload = bundle;
  return e;
}

// Stores one bundle through its publish event, then times the full read and the bare SELECTs in
// turn on the same connection.
void BM_ContextBundleRead512(benchmark::State& state) {
  BenchDatabase bench("context-bundle-read");
  qm::sql::Connection& conn = bench.db.connection;
  Json items = Json::array();
  // Each item comes to about 2 KiB: 1,900 characters of text, a 69-character revision, and the
  // short members with their JSON punctuation. 512 of them make the bundle of about 1 MiB.
  for (int i = 0; i < 512; ++i)
    items.push_back({{"kind", "memory"},
                     {"id", fmt::format("memory-{:04}", i)},
                     {"revision", fmt::format("mem1:{:064}", i)},
                     {"label", fmt::format("label {}", i)},
                     {"text", std::string(1900, static_cast<char>('a' + i % 26))}});
  // The double braces around the scope matter: they build the object {"kind":"user"}, where a
  // single pair would build the array ["kind","user"].
  const Json content{{"format", "quiremark.context"}, {"schemaVersion", 1}, {"recipeVersion", 1},
                     {"kind", "user_profile_context"}, {"scope", {{"kind", "user"}}}, {"sourceRevision", "src-1"},
                     {"items", items}, {"omissions", Json::array()}};
  // The version is computed from the content, so the content must be complete by now. The same
  // string then serves as the bundle's version, the event's aggregate id and the key of both
  // reads.
  const std::string version =
      qm::assistant::context_bundle_version(qm::json::decode_value<qm::assistant::Content>(content));
  const Json bundle{{"version", version}, {"content", content}};
  const qm::events::EventRow e = published_event(bench.device, bundle);
  qm::events::commit_events_tx(conn, std::span(&e, 1));
  const Json query{{"kind", "user_profile_context"}, {"scope", {{"kind", "user"}}}, {"version", version}};

  double read_seconds = 0, baseline_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto answer = qm::assistant::read_context_bundle(conn, query);
    // The time is taken before the answer is checked, so the check isn't charged to the read.
    const double s = seconds_since(t0);
    if (!answer) state.SkipWithError("the bundle was not found");
    benchmark::DoNotOptimize(answer);

    const auto t1 = Clock::now();
    // One transaction around both SELECTs gives them a single view of the database and spares
    // SQLite a separate read transaction for each.
    qm::sql::in_deferred_transaction(conn, [&] {
      auto st = qm::db::prepare_cached_statement(conn, "SELECT content_json FROM context_bundles WHERE version=?1");
      const std::string text = qm::db::query_row(*st, {version}, [](const qm::db::Row& r) { return r.text(0); });
      benchmark::DoNotOptimize(qm::json::parse_json(text));
      auto rows = qm::db::prepare_cached_statement(
          conn,
          "SELECT rank,source_kind,source_id,source_revision FROM context_bundle_items WHERE bundle_version=?1 "
          "ORDER BY rank");
      benchmark::DoNotOptimize(qm::db::query_rows(*rows, {version}, [](const qm::db::Row& r) {
        return std::tuple(r.integer(0), r.text(1), r.text(2), r.text(3));
      }));
    });
    baseline_seconds += seconds_since(t1);
    read_seconds += s;
    // Only the read's time is reported as the iteration's time; the baseline shows up solely in
    // the ratio.
    state.SetIterationTime(s);
  }
  // A ratio of the summed times, not a mean of per-iteration ratios: 0.6 s of reads over 0.3 s of
  // baseline gives 2.
  state.counters["read_vs_selects"] = read_seconds / baseline_seconds;
}
// Manual time makes the library use the value set in the loop. The fixed count keeps it from
// choosing one by that value, which leaves out the baseline's cost.
BENCHMARK(BM_ContextBundleRead512)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ProfileContext1000(benchmark::State& state) {
  BenchDatabase bench("profile-context");
  qm::sql::Connection& conn = bench.db.connection;
  qm::sql::in_immediate_transaction(conn, [&] {
    for (int i = 0; i < 1000; ++i) {
      qm::assistant::Memory m;
      // Zero-padding to five digits makes the text order of the ids, as in the baseline's ORDER
      // BY, the same as their numeric order.
      m.id = fmt::format("memory-{:05}", i);
      m.scope = i % 2 ? "user" : "global";
      m.kind = "fact";
      m.content = fmt::format("The reader likes topic {} and returns to it often.", i);
      m.importance = 0.5;
      // Gives 3 to 7, so every memory meets the baseline's evidence_count>=3 without being pinned.
      m.evidence_count = 3 + i % 5;
      m.status = "active";
      m.created_at = m.updated_at = "2024-01-01T00:00:00.000Z";
      qm::assistant::put_memory(conn, m);
    }
    qm::db::execute_cached(conn,
                           "INSERT INTO user_profile (id, traits_json, created_at, updated_at, updated_event_id) VALUES "
                           "('local', '{\"consolidated\":{\"v\":1}}', 't', 't', 'e')",
                           {});
  });

  double context_seconds = 0, baseline_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto context = qm::assistant::read_profile_context(conn);
    const double s = seconds_since(t0);
    // Must match the number of memories inserted above; a shorter list would make the context look
    // cheaper than it is.
    if (context.source_conditions.size() != 1000) state.SkipWithError("the sources were not all listed");
    benchmark::DoNotOptimize(context);

    const auto t1 = Clock::now();
    // With 1,000 ids listed this runs 2,002 SELECTs: the profile, the id list, and two for each
    // memory.
    qm::sql::in_deferred_transaction(conn, [&] {
      auto profile = qm::db::prepare_cached_statement(
          conn, "SELECT summary,updated_event_id,traits_json FROM user_profile WHERE id='local'");
      benchmark::DoNotOptimize(qm::db::query_row_optional(*profile, {}, [](const qm::db::Row& r) {
        return std::tuple(r.optional_text(0), r.optional_text(1), r.text(2));
      }));
      auto ids = qm::db::prepare_cached_statement(
          conn,
          "SELECT id FROM memories WHERE status='active' AND scope IN ('user','global') AND (evidence_count>=3 OR "
          "pinned=1) ORDER BY id");
      const auto listed = qm::db::query_rows(*ids, {}, [](const qm::db::Row& r) { return r.text(0); });
      // Both per-memory statements are prepared once, before the loop, so the baseline measures
      // running them and not preparing them 1,000 times.
      auto row = qm::db::prepare_cached_statement(conn, "SELECT * FROM memories WHERE id=?1 AND status='active'");
      auto last = qm::db::prepare_cached_statement(
          conn,
          "SELECT id FROM domain_events WHERE aggregate_type='memory' AND aggregate_id=?1 ORDER BY rowid DESC LIMIT 1");
      for (const std::string& id : listed) {
        benchmark::DoNotOptimize(qm::db::query_row_optional(*row, {id}, [](const qm::db::Row& r) {
          return std::tuple(r.text(0), r.text(1), r.text(2), r.text(3));
        }));
        benchmark::DoNotOptimize(
            qm::db::query_row_optional(*last, {id}, [](const qm::db::Row& r) { return r.text(0); }));
      }
    });
    baseline_seconds += seconds_since(t1);
    context_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["profile_context_vs_selects"] = context_seconds / baseline_seconds;
}
BENCHMARK(BM_ProfileContext1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// Returns the seconds for one batch of 10,000 inserts. The clock is read again after the
// transaction has ended, so the commit is included.
double insert_annotations(qm::sql::Connection& conn, int round) {
  const auto t0 = Clock::now();
  qm::sql::in_immediate_transaction(conn, [&] {
    // The round is part of the id, which keeps ids distinct as batches pile up in one table: round
    // 2, row 7 is "a-2-7".
    for (int i = 0; i < 10'000; ++i)
      qm::db::execute_cached(conn,
                             "INSERT INTO annotations (id, book_id, type, text, created_at, updated_at) "
                             "VALUES (?1, 'book-1', 'highlight', 'a highlighted passage', 't', 't')",
                             {fmt::format("a-{}-{}", round, i)});
  });
  return seconds_since(t0);
}

void BM_AnnotationInsertsWithSourceTriggers(benchmark::State& state) {
  BenchDatabase with("annotations-with-triggers");
  BenchDatabase without("annotations-without-triggers");
  // The trigger names are put together from table and operation. The statement has no IF EXISTS,
  // so SQLite rejects a name that doesn't match instead of quietly leaving the trigger in place.
  for (std::string_view table : qm::assistant::context_source_tables())
    for (const char* op : {"INSERT", "UPDATE", "DELETE"})
      without.db.connection.exec(fmt::format("DROP TRIGGER context_source_{}_{}", table, op));
  for (const char* op : {"INSERT", "UPDATE", "DELETE"})
    without.db.connection.exec(fmt::format("DROP TRIGGER context_source_blob_objects_{}", op));

  double with_seconds = 0, without_seconds = 0;
  int round = 0;
  for (auto _ : state) {
    // Both databases get the same round, so their tables grow in step, to 100,000 added rows each
    // after ten iterations.
    ++round;
    const double s = insert_annotations(with.db.connection, round);
    without_seconds += insert_annotations(without.db.connection, round);
    with_seconds += s;
    state.SetIterationTime(s);
  }
  // The share is of the time with triggers: 1.25 s against 1.0 s gives 0.2, not 0.25. Timing noise
  // can make it negative when the triggers cost little.
  state.counters["trigger_share"] = (with_seconds - without_seconds) / with_seconds;
}
BENCHMARK(BM_AnnotationInsertsWithSourceTriggers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
