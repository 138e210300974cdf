// Durable jobs on a real database file.
//   BM_Checkpoint1MiB: one checkpoint of a job whose state is 1 MiB of compact JSON (the state written
//     as text, the stored job read with the members the rules check, the transition rules, the size of
//     the owner's other jobs, the UPDATE and the row read back), side by side with the baseline of a
//     plain UPDATE of the same row with the same text. The state is handed over the way the command
//     hands its decoded argument, moved in; its copy, and the job's release after the reply, fall
//     outside the timing. The job's stored state is the one its previous checkpoint wrote, so the
//     store knows it without reading it again (it only compares the stored bytes with its own).
//     Counters: checkpoint_ms, update_ms and checkpoint_vs_update (ratio of times); reply_vs_update
//     adds the encoding of the returned job into the command's reply text.
//   BM_Checkpoint1MiBUnremembered: the same with the checkpoints going round more jobs (of as many
//     owners) than the store remembers states of, so that every checkpoint reads and checks the
//     stored 1 MiB state in full, as after a start of the program. Same counters.
//   Blocks of a megabyte go to glibc's mmap or heap as its thresholds stand, and it moves them with the
//   sizes freed before, so both sides' times (the UPDATE's above all) can shift with whatever ran
//   earlier in the process, page faults and all. For figures that repeat, pin the thresholds:
//   MALLOC_MMAP_THRESHOLD_=67108864 MALLOC_TRIM_THRESHOLD_=268435456.
//   BM_AgentJobOwners10k: the agent owners with pending work among 10,000 jobs of 1,000 owners (half of
//     them agents), side by side with the same owner query without the status test.
//     Counters: owners_ms, baseline_ms and owners_vs_baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_clock.h"
#include "core/sqlite.h"
#include "db/database.h"
#include "db/query.h"
#include "json/encode.h"
#include "json/writer.h"
#include "plugin_data/durable_jobs.h"
#include "plugin_data/job_state_memo.h"
#include "support/temp_dir.h"

namespace {

using qm::bench::Clock;
using Json = nlohmann::json;

// A running job's state of about `bytes` bytes: notes the web application keeps between steps.
Json state_of_size(std::size_t bytes) {
  Json notes = Json::array();
  Json state = {{"attempt", {{"dispatchId", "call-1"}, {"phase", "dispatching"}, {"stepIndex", 0}}},
                {"errorCode", nullptr}, {"nextStep", 0}, {"results", Json::array()}, {"status", "running"}};
  std::size_t size = qm::json::write_json(state).size();
  for (int i = 0; size < bytes; ++i) {
    Json note = {{"index", i}, {"score", 0.25 * i}, {"text", std::string(200, static_cast<char>('a' + i % 26))}};
    size += qm::json::write_json(note).size() + 1;
    notes.push_back(std::move(note));
  }
  state["notes"] = std::move(notes);
  return state;
}

// Checkpoints of `jobs` jobs in turn, each of its own owner, each followed by the plain UPDATE of its row.
void run_checkpoints(benchmark::State& bench, int jobs) {
  qm::testing_support::TempDir dir;
  qm::db::OpenedDatabase opened = qm::db::open_database(dir.path());
  qm::sql::Connection& conn = opened.connection;
  const Json plan = {{"steps", {{{"id", "summarise"}}}}, {"title", "Summaries of a whole book"}};
  const Json state = state_of_size(1 << 20);
  const std::string text = qm::json::write_json(state);
  std::vector<std::string> owners;
  std::vector<std::string> revisions;
  for (int i = 0; i < jobs; ++i) {
    owners.push_back("agent:bench" + std::to_string(i));
    const std::string created =
        qm::plugin_data::create_durable_job(conn, owners.back(), "job", plan, std::nullopt).revision;
    // Every timed checkpoint finds a stored state of 1 MiB.
    revisions.push_back(qm::plugin_data::checkpoint_durable_job(conn, owners.back(), "job", created, state).revision);
  }
  qm::sql::Statement update =
      qm::db::prepare_statement(conn, "UPDATE durable_jobs SET state_json=?3 WHERE owner=?1 AND id=?2");

  double checkpoint_seconds = 0;
  double reply_seconds = 0;
  double update_seconds = 0;
  std::size_t turn = 0;
  for (auto _ : bench) {
    const std::size_t j = turn++ % owners.size();
    Json given = state;
    const auto t0 = Clock::now();
    qm::plugin_data::DurableJob job =
        qm::plugin_data::checkpoint_durable_job(conn, owners[j], "job", revisions[j], std::move(given));
    const auto t1 = Clock::now();
    const std::string reply = qm::json::encode_json_text(job);
    reply_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(reply.data());
    revisions[j] = std::move(job.revision);
    const auto t1u = Clock::now();
    qm::db::execute(update, {owners[j], "job", text});
    const auto t2 = Clock::now();
    checkpoint_seconds += std::chrono::duration<double>(t1 - t0).count();
    update_seconds += std::chrono::duration<double>(t2 - t1u).count();
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["state_bytes"] = static_cast<double>(text.size());
  bench.counters["checkpoint_ms"] = checkpoint_seconds / n * 1e3;
  bench.counters["update_ms"] = update_seconds / n * 1e3;
  bench.counters["checkpoint_vs_update"] = update_seconds > 0 ? checkpoint_seconds / update_seconds : 0;
  bench.counters["reply_vs_update"] = update_seconds > 0 ? reply_seconds / update_seconds : 0;
}

void BM_Checkpoint1MiB(benchmark::State& bench) { run_checkpoints(bench, 1); }
BENCHMARK(BM_Checkpoint1MiB)->Unit(benchmark::kMillisecond);

void BM_Checkpoint1MiBUnremembered(benchmark::State& bench) {
  run_checkpoints(bench, static_cast<int>(qm::plugin_data::JobStateMemo::kMaxEntries) + 1);
}
BENCHMARK(BM_Checkpoint1MiBUnremembered)->Unit(benchmark::kMillisecond);

void BM_AgentJobOwners10k(benchmark::State& bench) {
  qm::testing_support::TempDir dir;
  qm::db::OpenedDatabase opened = qm::db::open_database(dir.path());
  qm::sql::Connection& conn = opened.connection;
  const char* statuses[] = {"queued", "running", "paused", "failed", "completed"};
  conn.exec("BEGIN");
  qm::sql::Statement insert = qm::db::prepare_statement(
      conn,
      "INSERT INTO durable_jobs(owner,id,plan_json,state_json,revision,created_at,updated_at) "
      "VALUES (?1,?2,'{\"steps\":[{}],\"title\":\"t\"}',?3,lower(hex(randomblob(16))),'t','t')");
  for (int i = 0; i < 10'000; ++i) {
    const int owner = i % 1000;
    const std::string name = (owner % 2 == 0 ? "agent:" : "plugin:") + std::to_string(owner);
    const std::string state = Json{{"nextStep", 0}, {"status", statuses[(i / 1000) % 5]}}.dump();
    qm::db::execute(insert, {name, "job-" + std::to_string(i), state});
  }
  conn.exec("COMMIT");
  qm::sql::Statement baseline = qm::db::prepare_statement(
      conn, "SELECT DISTINCT owner FROM durable_jobs WHERE owner LIKE 'agent:%' ORDER BY owner LIMIT 256");

  double owners_seconds = 0;
  double baseline_seconds = 0;
  std::size_t owners = 0;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    owners = qm::plugin_data::list_agent_job_owners(conn).size();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(qm::db::query_rows(baseline, {}, qm::plugin_data::map_agent_job_owner_row));
    const auto t2 = Clock::now();
    owners_seconds += std::chrono::duration<double>(t1 - t0).count();
    baseline_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["owners"] = static_cast<double>(owners);
  bench.counters["owners_ms"] = owners_seconds / n * 1e3;
  bench.counters["baseline_ms"] = baseline_seconds / n * 1e3;
  bench.counters["owners_vs_baseline"] = baseline_seconds > 0 ? owners_seconds / baseline_seconds : 0;
}
BENCHMARK(BM_AgentJobOwners10k)->Unit(benchmark::kMillisecond);

}  // namespace
