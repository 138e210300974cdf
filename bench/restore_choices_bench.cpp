// Choosing every selectable row of a large restore plan the way the review does it: requests of 100
// edits through "backup_import_choose_rows" (the dispatch table, the argument decoding, the blocking
// body with its task checkout and park, the request's transaction on the plan database, the reply),
// each against the revision the last one answered. The baseline, in the same run: the same UPDATEs of
// row_matches and row_decision_state as the same number of transactions on a plain connection to a copy
// of the plan database, with the plan database's own settings. The two take turns, 50 requests at a time.
//
// The plan holds QM_BENCH_CHOICE_ROWS rows (300,000 unless set), every one selectable. Counters: ratio
// (the baseline's time over the requests'; the goal is at least 0.5), request_us and baseline_us per
// request; store_us, the same requests handed to the store function on the benchmark's thread, and
// layer_floor_us, requests through the same road refused before any statement (the dispatch, the thread
// hand-overs, the task's checkout and park); handoff_us, what the two hand-overs every task command
// makes (the call to a sleeping task thread, the reply back to the sleeping caller) cost on this machine
// around a body as long as store_us: the round trip to a thread that works that long, less the work
// (long where the threads wake on idle virtual processors); cpu_ratio, the same ratio of the CPU time every thread of the
// process spent, which leaves out the waits for a thread to be woken (long where the threads wake on
// idle virtual processors); syncs_per_request and journal_files_per_request, what the requests asked of
// the disk (the goal is 0; "strace -f -c -e trace=fsync,fdatasync" on a filtered run counts the same,
// with the fixture's own writes).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch_table.h"
#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "books_plan.h"
#include "core/blocking_pool.h"
#include "profile_window.h"
#include "restore/base/plan_side_databases.h"
#include "restore/2_review/row_choices.h"
#include "support/shell_test_support.h"
#include "support/sync_counting_vfs.h"

namespace {

using qm::bench::seconds_since;
using Json = nlohmann::json;

constexpr std::string_view kChoiceBenchTask = "3f2b8c1d-7a4e-4b6f-9c8d-2e1f0a9b8c7d";
constexpr std::size_t kEditsPerRequest = 100;
constexpr std::size_t kRequestsPerTurn = 50;

void BM_ChooseEveryRowInRequestsOf100(benchmark::State& state) {
  const qm::testing_support::SyncCountingVfs counted;  // the default VFS of every database opened below
  const auto dir = qm::bench::bench_dir("restore-choices");
  std::filesystem::create_directories(dir);
  const auto rows = static_cast<std::int64_t>(
      std::max<std::uint64_t>(qm::bench::bench_setting("QM_BENCH_CHOICE_ROWS", 300'000), kEditsPerRequest));

  auto test_app = [&] {
    qm::shell::AppBuilder builder;
    builder.manage<qm::backup::BackupTasks>();
    return qm::shell::testing::make_test_app(std::move(builder), dir / "app");
  }();
  qm::shell::App& app = *test_app->app;
  const qm::backup::BackupStaging staging(dir / "staging");

  // A planned restore whose plan database holds `rows` differing "books" rows, none chosen yet.
  auto& tasks = app.state<qm::backup::BackupTasks>();
  const auto plan_path = qm::bench::park_books_plan(
      staging, tasks, kChoiceBenchTask,
      fmt::format("BEGIN;"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
                  "INSERT INTO row_matches SELECT i, 'books', CAST(i AS BLOB), 'domain-state', d,"
                  " CASE i % 2 WHEN 0 THEN NULL ELSE lower(hex(randomblob(32))) END, d, NULL, NULL"
                  " FROM (SELECT i, lower(hex(randomblob(32))) AS d FROM n);"
                  "COMMIT;",
                  rows));
  std::string revision;
  {
    qm::sql::Connection plan = qm::sql::Connection::open(plan_path.string(), SQLITE_OPEN_READONLY);
    revision = qm::restore::query_row_decision_revision(plan);
  }
  // The baseline's copy, with the same settings.
  const auto copy_path = dir / "baseline.sqlite";
  qm::sql::Connection::open(plan_path.string(), SQLITE_OPEN_READONLY)
      .exec(fmt::format("VACUUM INTO '{}'", copy_path.string()));
  qm::sql::Connection plain =
      qm::sql::Connection::open(copy_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  qm::restore::set_stage_database_writes(plain);

  // The requests' edits, as the page sends them ([table, entryId, choice]), and the same rows for the
  // baseline.
  std::vector<Json> edit_lists;
  for (std::int64_t first = 1; first <= rows; first += static_cast<std::int64_t>(kEditsPerRequest)) {
    Json edits = Json::array();
    for (std::int64_t id = first; id < first + static_cast<std::int64_t>(kEditsPerRequest) && id <= rows; ++id)
      edits.push_back(Json::array({"books", id, "source"}));
    edit_lists.push_back(std::move(edits));
  }
  const auto requests = static_cast<double>(edit_lists.size());

  // One call through the dispatch table, answered; the revision it answers, or none when it was refused.
  const auto dispatch = [&app](Json args) -> std::optional<std::string> {
    qm::shell::InvokeRequest call = qm::shell::testing::call("backup_import_choose_rows", std::move(args));
    qm::shell::testing::ReplyCatcher catcher;
    call.responder = catcher.responder();
    qm::app::dispatch_ipc_command(app, call);
    const qm::shell::Reply reply = catcher.get();
    const auto* ok = std::get_if<qm::shell::OkJson>(&reply);
    if (ok == nullptr) return std::nullopt;
    return Json::parse(ok->json)["revision"].get<std::string>();
  };

  double ours = 0, baseline = 0, ours_cpu = 0, baseline_cpu = 0;
  qm::testing_support::DiskCounts disk;
  bool source = false;
  for (auto _ : state) {
    // Every round chooses the other side, so that every edit changes its row.
    source = !source;
    const char* choice = source ? "source" : "target";
    // The requests as the page hands them over, made before the clock starts; each takes the revision
    // of the reply before it.
    std::vector<Json> calls;
    for (Json edits : edit_lists) {
      for (Json& edit : edits) edit[2] = choice;
      calls.push_back(
          {{"taskId", kChoiceBenchTask}, {"request", {{"expectedRevision", ""}, {"edits", std::move(edits)}}}});
    }

    // The two sides take turns, a block of requests at a time, so that both meet the same machine.
    qm::sql::Statement update = plain.prepare("UPDATE row_matches SET choice=?1 WHERE entry_id=?2");
    qm::sql::Statement advance = plain.prepare("UPDATE row_decision_state SET revision=?1 WHERE id=1");
    disk = {};
    for (std::size_t block = 0; block < calls.size(); block += kRequestsPerTurn) {
      const std::size_t block_end = std::min(block + kRequestsPerTurn, calls.size());
      const qm::testing_support::DiskCounts before = qm::testing_support::SyncCountingVfs::counts();
      const double c0 = qm::bench::process_cpu_seconds();
      const auto t0 = qm::bench::Clock::now();
      {
        const qm::bench::ProfileWindow profiled;
        for (std::size_t r = block; r < block_end; ++r) {
          calls[r]["request"]["expectedRevision"] = revision;
          std::optional<std::string> next = dispatch(std::move(calls[r]));
          if (!next) {
            state.SkipWithError("a choice request was refused");
            return;
          }
          revision = std::move(*next);
        }
      }
      ours += seconds_since(t0);
      ours_cpu += qm::bench::process_cpu_seconds() - c0;
      const qm::testing_support::DiskCounts asked = qm::testing_support::SyncCountingVfs::counts() - before;
      disk.syncs += asked.syncs;
      disk.journal_files += asked.journal_files;

      const double c1 = qm::bench::process_cpu_seconds();
      const auto t1 = qm::bench::Clock::now();
      for (std::size_t r = block; r < block_end; ++r) {
        const auto first = static_cast<std::int64_t>(r * kEditsPerRequest) + 1;
        plain.exec("BEGIN IMMEDIATE");
        for (std::int64_t id = first; id < first + static_cast<std::int64_t>(kEditsPerRequest) && id <= rows; ++id) {
          update.bind(1, choice);
          update.bind(2, id);
          update.run();
          update.reset();
        }
        advance.bind(1, revision);
        advance.run();
        advance.reset();
        plain.exec("COMMIT");
      }
      baseline += seconds_since(t1);
      baseline_cpu += qm::bench::process_cpu_seconds() - c1;
    }
  }

  // Where the requests' time goes, once more after the rounds: the store function alone on this thread
  // (the same requests, choosing the other side again), and the command layer alone (requests refused
  // right after the task's checkout, before any statement).
  std::vector<qm::restore::RowChoiceRequest> direct;
  for (const Json& edits : edit_lists) {
    qm::restore::RowChoiceRequest request;
    for (const Json& edit : edits)
      request.edits.push_back({"books", edit[1].get<std::int64_t>(),
                               source ? qm::restore::RowChoice::target : qm::restore::RowChoice::source});
    direct.push_back(std::move(request));
  }
  const auto t2 = qm::bench::Clock::now();
  for (qm::restore::RowChoiceRequest& request : direct) {
    request.expected_revision = revision;
    revision = qm::restore::set_backup_row_choices({tasks, "main", kChoiceBenchTask}, request).revision;
  }
  const double store = seconds_since(t2);
  const auto t3 = qm::bench::Clock::now();
  for (std::size_t i = 0; i < edit_lists.size(); ++i)
    dispatch({{"taskId", kChoiceBenchTask}, {"request", {{"expectedRevision", revision}, {"edits", Json::array()}}}});
  const double layer = seconds_since(t3);
  qm::BlockingPool worker(1);
  const auto body = std::chrono::duration_cast<qm::bench::Clock::duration>(
      std::chrono::duration<double>(store / requests));
  const auto t4 = qm::bench::Clock::now();
  for (std::size_t i = 0; i < edit_lists.size(); ++i) {
    std::promise<void> answered;
    qm::BlockingPool::Job job;
    job.run = [&answered, body](std::uint64_t) {
      const auto until = qm::bench::Clock::now() + body;
      while (qm::bench::Clock::now() < until) {
      }
      answered.set_value();
    };
    worker.submit(std::move(job));
    answered.get_future().wait();
  }
  const double handoff = seconds_since(t4) - store;

  const double rounds = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["requests"] = requests;
  state.counters["request_us"] = ours / rounds / requests * 1e6;
  state.counters["baseline_us"] = baseline / rounds / requests * 1e6;
  state.counters["ratio"] = baseline / ours;
  state.counters["cpu_ratio"] = baseline_cpu / ours_cpu;
  state.counters["store_us"] = store / requests * 1e6;
  state.counters["layer_floor_us"] = layer / requests * 1e6;
  state.counters["handoff_us"] = handoff / requests * 1e6;
  state.counters["syncs_per_request"] = static_cast<double>(disk.syncs) / requests;
  state.counters["journal_files_per_request"] = static_cast<double>(disk.journal_files) / requests;
  qm::backup::cancel_backup_task(tasks, "main", kChoiceBenchTask);
  test_app.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChooseEveryRowInRequestsOf100)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
