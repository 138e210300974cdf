// Memory maintenance and the memory snapshot against the least the same work could cost.
//
// BM_MaintenancePlan100: a plan of 100 conditions with one reinforcement each, run by
// run_memory_maintenance (read set, envelope and transition checks, the decision clock, one append and
// projection per event, the answer), against events::commit_events_tx of the same 100 events (stored and
// projected, nothing checked) on a twin database holding the same memories and log. Counter
// plan_vs_commit.
//
// BM_MemoriesSnapshot1000: memories_snapshot of 1,000 active memories against the plain SELECTs it is
// made of (the id scan, then each row and its last event id) in one read transaction. Counter
// snapshot_vs_selects.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/memory_maintenance.h"
#include "assistant/memory_mutations.h"
#include "assistant/memory_snapshot.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "core/transaction.h"
#include "db/database.h"
#include "db/query.h"
#include "events/event_log.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr int kMaintainedMemories = 100;
constexpr int kSnapshotMemories = 1000;

// One database with `count` active memories of about 300 bytes of content, each made by one event, so
// that every memory has a last event to find.
struct MaintenanceBenchDb {
  std::filesystem::path dir;
  qm::db::OpenedDatabase db;
  std::string device;

  MaintenanceBenchDb(std::string_view name, int count)
      : dir(qm::bench::bench_dir(name)), db(qm::db::open_database(dir / "data")) {
    auto st = qm::db::prepare_statement(db.connection, "SELECT device_id FROM local_device WHERE id = 1");
    device = qm::db::query_row(st, {}, [](const qm::db::Row& r) { return r.text(0); });
    std::vector<qm::events::EventRow> made;
    for (int i = 0; i < count; ++i) {
      const std::string id = "mem-" + std::to_string(10000 + i);
      qm::events::EventRow e;
      e.id = "made-" + std::to_string(i);
      e.type = "memory.promoted";
      e.hlc = {1000 + i, 0, device};
      e.aggregate_type = "memory";
      e.aggregate_id = id;
      e.origin = "agent";
      e.payload = {{"memoryId", id},
                   {"scope", "user"},
                   {"kind", "preference"},
                   {"content", "The reader keeps notes about river journeys and mountain walks, " + std::string(240, 'w')}};
      made.push_back(std::move(e));
    }
    qm::events::commit_events_tx(db.connection, made);
  }
  ~MaintenanceBenchDb() {
    db.connection = {};
    std::filesystem::remove_all(dir);
  }
};

// The next plan over the memories as they stand: one reinforcement each (the small step, capped).
std::vector<qm::events::EventRow> reinforcement_plan(qm::sql::Connection& conn, const std::string& device,
                                                     int round, std::vector<qm::assistant::MemoryCondition>& conditions) {
  conditions.clear();
  std::vector<qm::events::EventRow> plan;
  for (int i = 0; i < kMaintainedMemories; ++i) {
    const std::string id = "mem-" + std::to_string(10000 + i);
    const qm::assistant::MemoryInspection now = qm::assistant::read_active_memory(conn, id).value();
    conditions.push_back({id, now.revision});
    qm::events::EventRow e;
    e.id = "r" + std::to_string(round) + "-" + std::to_string(i);
    e.type = "memory.revised";
    e.hlc = {1'000'000 + static_cast<std::int64_t>(round) * kMaintainedMemories + i, 0, device};
    e.aggregate_type = "memory";
    e.aggregate_id = id;
    e.origin = "agent";
    e.payload = {{"memoryId", id},
                 {"importance", std::min(now.memory.importance + 0.1, 1.0)},
                 {"evidenceCount", now.memory.evidence_count + 1}};
    plan.push_back(std::move(e));
  }
  return plan;
}

void BM_MaintenancePlan100(benchmark::State& state) {
  MaintenanceBenchDb planned("maintenance-plan", kMaintainedMemories);
  MaintenanceBenchDb committed("maintenance-commit", kMaintainedMemories);
  double plan_seconds = 0, commit_seconds = 0;
  int round = 0;
  std::vector<qm::assistant::MemoryCondition> conditions;
  for (auto _ : state) {
    // Stamped by the planned database's device, which the plan's clock check asks for; the commit checks
    // nothing.
    std::vector<qm::events::EventRow> plan = reinforcement_plan(planned.db.connection, planned.device, round, conditions);
    const auto t0 = Clock::now();
    auto answer = qm::assistant::run_memory_maintenance(planned.db.connection, conditions, plan);
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(answer.data());
    const auto t1 = Clock::now();
    auto report = qm::events::commit_events_tx(committed.db.connection, plan);
    commit_seconds += seconds_since(t1);
    benchmark::DoNotOptimize(report);
    plan_seconds += s;
    state.SetIterationTime(s);
    ++round;
  }
  state.counters["plan_vs_commit"] = plan_seconds / commit_seconds;
}
BENCHMARK(BM_MaintenancePlan100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// The statements of the snapshot, stepped by hand: the ids, then per id the row and its last event id.
std::size_t select_snapshot_rows(qm::sql::Connection& conn) {
  return qm::sql::in_deferred_transaction(conn, [&] {
    std::vector<std::string> ids;
    {
      auto scan = qm::db::prepare_statement(conn, "SELECT id FROM memories WHERE status='active' ORDER BY id LIMIT 1001");
      while (scan.step()) ids.emplace_back(scan.column_text(0));
    }
    std::size_t bytes = 0;
    auto row = qm::db::prepare_cached_statement(conn, "SELECT * FROM memories WHERE id=?1 AND status='active'");
    for (const std::string& id : ids) {
      bytes += qm::db::query_row(*row, {id}, [](const qm::db::Row& r) { return r.text("content").size(); });
      auto last = qm::db::prepare_statement(
          conn, "SELECT id FROM domain_events WHERE aggregate_type='memory' AND aggregate_id=?1 ORDER BY rowid DESC LIMIT 1");
      bytes += qm::db::query_row(last, {id}, [](const qm::db::Row& r) { return r.text(0).size(); });
    }
    return bytes;
  });
}

void BM_MemoriesSnapshot1000(benchmark::State& state) {
  MaintenanceBenchDb memories("memories-snapshot", kSnapshotMemories);
  qm::sql::Connection& conn = memories.db.connection;
  double snapshot_seconds = 0, select_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto snapshot = qm::assistant::snapshot_active_memories(conn, std::nullopt);
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(snapshot.data());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(select_snapshot_rows(conn));
    select_seconds += seconds_since(t1);
    snapshot_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["snapshot_vs_selects"] = snapshot_seconds / select_seconds;
}
BENCHMARK(BM_MemoriesSnapshot1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
