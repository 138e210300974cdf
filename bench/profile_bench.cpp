// The user profile's conditional summary write against the least the same event could cost: one
// commit_profile_operation of a new 16,000-byte summary (checks, gate, revision before and after, the
// decision clock, append and projection in one immediate transaction) against commit_events_tx of an
// event of the same shape (stored and projected alone). Each iteration stamps both later than
// everything before them; counter commit_vs_commit_events.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <span>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/user_profile.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "db/database.h"
#include "db/local_device.h"
#include "events/event_log.h"

namespace {

using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr std::size_t kSummaryBytes = 16'000;

struct BenchProfile {
  std::filesystem::path dir = qm::bench::bench_dir("profile");
  qm::db::OpenedDatabase db = qm::db::open_database(dir / "data");
  std::string device = qm::db::ensure_local_device(db.connection);
  std::int64_t next = 1;

  ~BenchProfile() {
    db.connection = {};
    std::filesystem::remove_all(dir);
  }

  // A "profile.updated" event of this device with a summary no earlier event had.
  qm::events::EventRow summary_event() {
    const std::int64_t n = next++;
    qm::events::EventRow e;
    e.id = fmt::format("profile-{}", n);
    e.type = "profile.updated";
    e.hlc = {1'000 + n, 0, device};
    e.origin = "user";
    std::string summary = fmt::format("{:016}", n);
    summary.resize(kSummaryBytes, 's');
    e.payload = {{"summary", std::move(summary)}};
    return e;
  }
};

void BM_ProfileCommit16k(benchmark::State& state) {
  BenchProfile profile;
  qm::sql::Connection& conn = profile.db.connection;
  double commit_seconds = 0, baseline_seconds = 0;
  for (auto _ : state) {
    const qm::events::EventRow e = profile.summary_event();
    const std::string revision = qm::assistant::read_profile_revision(conn).revision;
    const auto t0 = Clock::now();
    const auto result =
        qm::assistant::commit_profile_operation(conn, e, revision, qm::assistant::ProfileOperation::commit);
    const double s = seconds_since(t0);
    if (!result.changed) state.SkipWithError("the summary was not written");
    benchmark::DoNotOptimize(result);

    const qm::events::EventRow alone = profile.summary_event();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(qm::events::commit_events_tx(conn, std::span(&alone, 1)));
    baseline_seconds += seconds_since(t1);
    commit_seconds += s;
    state.SetIterationTime(s);
  }
  state.counters["commit_vs_commit_events"] = commit_seconds / baseline_seconds;
}
BENCHMARK(BM_ProfileCommit16k)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
