// The program and credential halves of a restore against what the same bytes cost without them:
// - BM_StageProgramTree: staging a program tree of the backup (QM_BENCH_PROGRAM_MIB MiB, 16 by default,
//   in 256 KiB files) through stage_backup_programs: the target check and member verification, the
//   fresh program review, the verified copy and the stage database. The baseline in the same run is
//   `cp -r` of the staged tree then `sha256sum` of every copied file; counter "stage_vs_cp_sha256sum"
//   (their seconds over ours; the goal is at least 0.7).
// - BM_RestoreCredentials: preparing QM_BENCH_CREDENTIALS (1,000 by default) local secrets of the backup
//   for the library (restore_backup_credentials), against the same number of bare AES-GCM opens and
//   seals of the same texts; counter "restore_vs_bare_aead" (the goal is at least 0.8). In the same run the
//   checks that bracket the restore alone (the target check and member verification before and after, the
//   catalog read between): "checks_ms" beside "restore_ms" and "bare_aead_ms", the floor under which no
//   restore of these credentials gets.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup_staging.h"
#include "backup/backup_tasks.h"
#include "restore/base/file_inventory.h"
#include "restore/base/target_digest.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "core/sha256.h"
#include "db/database.h"
#include "random_bytes.h"
#include "restore/5_apply/credential_restore.h"
#include "restore/base/planned_restore.h"
#include "restore/base/target_checks.h"
#include "restore/1_plan/credential_plan.h"
#include "restore/4_programs/program_staging.h"
#include "restore_bench_task.h"
#include "run_program.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_key_file.h"
#include "secrets/secret_rows.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::kRestoreBenchOwner;
using qm::bench::kRestoreBenchTask;
using qm::bench::seconds_since;

// Returns the member record a backup keeps for one file. Size and digest come from `bytes` in
// memory, not from reading the file back, so the record is right only while nobody changes the
// staged file afterwards.
qm::backup::CapturedFile write_member(const fs::path& stage, const std::string& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories((stage / path).parent_path());
  // The stream is a temporary, so the file is closed at the end of this statement and complete on
  // disk for whoever opens it next.
  std::ofstream(stage / path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return {path, bytes.size(), qm::Sha256().update(bytes).finish_hex()};
}

// A backup with `files` staged beside its database, planned against the live library.
struct BenchRestore {
  // Declared first because members are built in declaration order and the databases and the
  // staging folder take their paths from it.
  fs::path root;
  qm::db::OpenedDatabase live;
  qm::db::OpenedDatabase source;
  qm::backup::BackupStaging staging;
  qm::backup::BackupTasks tasks;

  // The initializers after the first read the member `root`, not `r`, which has already been moved
  // from.
  explicit BenchRestore(fs::path r)
      : root(std::move(r)),
        live(qm::db::open_database(root / "live")),
        source(qm::db::open_database(root / "source")),
        staging(root / "staging") {}

  // Builds by hand what opening and planning a backup would leave: one stage with a copy of
  // `source` and the given files, a second stage with a copy of `live`, and the digest, inventory
  // and file entries taken from them. Rows and keys must be in place before the call, since later
  // changes to `source` do not reach the copy.
  std::unique_ptr<qm::restore::PlannedRestore> plan(
      const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    qm::backup::BackupStage stage = qm::backup::create_backup_stage(staging);
    const fs::path dir = stage.directory();
    // VACUUM INTO writes the committed content as one compact file, so no write-ahead log has to
    // be staged beside it. SQLite refuses it inside a transaction or onto a file that already has
    // content.
    source.connection.prepare("VACUUM INTO ?1").bind(1, (dir / "database.sqlite").string()).run();
    std::vector<qm::backup::CapturedFile> members;
    // The copy is hashed as it lies on disk, after the last write to it; the connection opened on
    // it below is read-only, so size and digest stay true.
    const auto db_bytes = [&] {
      std::ifstream in(dir / "database.sqlite", std::ios::binary);
      return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    members.push_back({"database.sqlite", db_bytes.size(), qm::Sha256().update(db_bytes).finish_hex()});
    // A source library without a key file gives a backup without this member.
    if (fs::exists(root / "source" / "secret.key")) {
      fs::copy_file(root / "source" / "secret.key", dir / "secret.key");
      members.push_back(write_member(dir, "secret.key", [&] {
        std::ifstream in(root / "source" / "secret.key", std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
      }()));
    }
    for (const auto& [path, bytes] : files) members.push_back(write_member(dir, path, bytes));
    qm::sql::Connection source_conn =
        qm::sql::Connection::open((dir / "database.sqlite").string(), SQLITE_OPEN_READONLY);
    // As the open step leaves it: inside the read transaction its preflight began.
    source_conn.exec("BEGIN");
    // A plain BEGIN takes no snapshot yet; SQLite starts the read transaction at the first read,
    // which this step is.
    source_conn.prepare("SELECT count(*) FROM sqlite_schema").step();
    qm::backup::OpenedBackup opened(std::move(stage), members, {}, std::move(source_conn),
                                    std::make_shared<std::atomic<bool>>(false), {});
    qm::backup::BackupStage plan_stage = qm::backup::create_backup_stage(staging);
    // The path is worked out here because `plan_stage` is moved into the plan on the next line.
    const fs::path target_copy = plan_stage.directory() / "target.sqlite";
    auto plan = std::make_unique<qm::restore::PlannedRestore>(std::move(opened), std::move(plan_stage));
    plan->shipped_programs = {root / "shipped", false};
    live.connection.prepare("VACUUM INTO ?1").bind(1, target_copy.string()).run();
    // Digest and inventory are taken from the live library itself, not from the copy. Nothing
    // writes to it between the copy and these reads, so all three describe the same state.
    plan->plan_revision = qm::restore::digest_target_database(live.connection, [] {});
    plan->inventory =
        qm::restore::walk_backup_file_inventory(live.connection, live.data_dir.path(), plan->shipped_programs, [] {});
    plan->target = qm::sql::Connection::open(target_copy.string(), SQLITE_OPEN_READONLY);
    // Digest over path and content digest of each member under plugins/, in the order of
    // `members`. The same files given in another order would yield another digest.
    qm::Sha256 tree;
    for (const auto& member : plan->opened.members) {
      qm::restore::FilePlanEntry& entry = plan->files[member.path];
      entry.path = member.path;
      entry.source = member;
      if (member.path.starts_with("plugins/")) tree.update(member.path + member.sha256);
    }
    // The one program has a fixed root and counts all of `files`, so a caller that passes files
    // must put them all under plugins/big. The credential benchmark passes none and gets no
    // program.
    if (!files.empty()) {
      qm::restore::ProgramTreeComparison program;
      program.root = "plugins/big";
      program.source = qm::restore::ProgramTreeSummary{tree.finish_hex(), files.size(), 1};
      plan->programs.push_back(program);
    }
    return plan;
  }
};

void BM_StageProgramTree(benchmark::State& state) {
  const std::uint64_t mib = qm::bench::bench_setting("QM_BENCH_PROGRAM_MIB", 16);
  BenchRestore restore(qm::bench::bench_dir("restore-programs"));
  const std::vector<std::uint8_t> pool = qm::bench::random_bytes(1u << 20, 5);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  const std::string manifest = R"({"id":"big","main":"main.js","schemaVersion":1})";
  files.push_back({"plugins/big/manifest.json", {manifest.begin(), manifest.end()}});
  files.push_back({"plugins/big/main.js", {'1', ';'}});
  // Four parts of 256 KiB make one MiB: the default 16 gives 64 parts, 66 files with the manifest
  // and main.js.
  for (std::uint64_t i = 0; i < mib * 4; ++i) {
    // Start of the part within the 1 MiB pool. It stays below 524,288, so the 262,144 bytes taken
    // from there end before 786,432, inside the pool. Part 1 starts at 4,099; part 128 wraps round
    // to 384. The step is odd, so no start repeats within 524,288 parts.
    const std::size_t at = (i * 4099) % (pool.size() / 2);
    files.push_back({"plugins/big/assets/part-" + std::to_string(i) + ".bin",
                     std::vector<std::uint8_t>(pool.begin() + at, pool.begin() + at + (256u << 10))});
  }
  auto guard = qm::backup::register_backup_task({restore.tasks, kRestoreBenchOwner, kRestoreBenchTask});
  auto plan = restore.plan(files);
  // Taken, like the digest in the request, while `plan` still owns its contents; parking the task
  // moves the plan away and leaves the pointer null.
  const fs::path staged_tree = plan->opened.stage.directory() / "plugins/big";
  qm::restore::ProgramStageRequest request{"big", {}, true};
  request.choices["big"] = {qm::restore::ProgramRef{qm::restore::Side::source, "plugins/big", plan->programs[0].source->digest},
                            qm::restore::Side::source};
  qm::backup::park_backup_task(std::move(guard),
                               qm::backup::BackupTaskState(qm::backup::BackupTaskPhase::ImportPlanned, std::move(plan)));
  const fs::path copy = restore.root / "copy";
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(qm::restore::stage_backup_programs({restore.tasks, kRestoreBenchOwner, kRestoreBenchTask},
                                                                restore.live.data_dir.path(), restore.live.connection,
                                                                request));
    ours += seconds_since(t0);
    state.PauseTiming();
    // Removed before the clock starts, so the deletion is not counted. It also has to be gone: `cp
    // -r` onto an existing folder would nest the tree inside it, and the hashing would then cover
    // more files each round.
    fs::remove_all(copy);
    const auto t1 = Clock::now();
    qm::bench::run_program({"cp", "-r", staged_tree.string(), copy.string()});
    // The path arrives as `$0`, so the shell never parses it as script text. The `+` hands many
    // files to one sha256sum, which keeps process starts from inflating the baseline.
    qm::bench::run_program({"sh", "-c", "find \"$0\" -type f -exec sha256sum {} +", copy.string()});
    baseline += seconds_since(t1);
    state.ResumeTiming();
  }
  state.counters["tree_MiB"] = static_cast<double>(mib);
  // Both sums cover the same iterations, so they divide directly: 0.7 s of baseline over 1.0 s of
  // ours gives 0.7, and above 1 ours is the faster.
  state.counters["stage_vs_cp_sha256sum"] = baseline / ours;
  qm::backup::cancel_backup_task(restore.tasks, kRestoreBenchOwner, kRestoreBenchTask);
  fs::remove_all(restore.root);
}
BENCHMARK(BM_StageProgramTree)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RestoreCredentials(benchmark::State& state) {
  const std::uint64_t count = qm::bench::bench_setting("QM_BENCH_CREDENTIALS", 1000);
  BenchRestore restore(qm::bench::bench_dir("restore-credentials"));
  qm::restore::CredentialChoices choices;
  std::vector<std::string> texts;
  {
    // Made before plan(), which stages the source's secret.key only if it exists by then.
    const qm::secrets::SecretCipher key = qm::secrets::load_or_create_secret_key(restore.root / "source");
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string name = "bench-credential-" + std::to_string(i);
      // Each text is 51 characters long. The letter cycles through the alphabet, so text 26 equals
      // text 0 and only the names are unique.
      texts.push_back("sk-" + std::string(48, static_cast<char>('a' + i % 26)));
      qm::secrets::store_secret_row(restore.source.connection, name, qm::secrets::encrypt_secret(key, texts.back()),
                                    false, std::nullopt);
      choices.emplace(name, qm::restore::CredentialChoice::source_local);
    }
  }
  (void)qm::secrets::load_or_create_secret_key(restore.live.data_dir.path());
  // Planned after the secrets are stored and the live library has its key, so the backup copy
  // holds every chosen credential and the inventory is walked with the key in place.
  auto plan = restore.plan({});
  fs::create_directories(restore.root / "bare");
  // A key of its own in a separate folder, so the baseline touches neither library. The texts are
  // sealed before the loop; only the open and the new seal are timed.
  const qm::secrets::SecretCipher bare = qm::secrets::load_or_create_secret_key(restore.root / "bare");
  std::vector<std::string> sealed;
  for (const std::string& text : texts) sealed.push_back(qm::secrets::encrypt_secret(bare, text));
  double ours = 0, baseline = 0, checks = 0;
  for (auto _ : state) {
    // Inside the apply's transaction, as the apply runs it.
    const auto t0 = Clock::now();
    restore.live.connection.exec("BEGIN IMMEDIATE");
    benchmark::DoNotOptimize(qm::restore::restore_backup_credentials(*plan, restore.live.connection,
                                                                     restore.live.data_dir.path(), choices, {}));
    // Undoes the restored rows, so each iteration starts from the library the plan was made
    // against. Transaction start and rollback both count in our time.
    restore.live.connection.exec("ROLLBACK");
    ours += seconds_since(t0);
    const auto t1 = Clock::now();
    for (const std::string& text : sealed) {
      const std::string plain = qm::secrets::open_sealed_secret(bare, qm::secrets::parse_sealed_secret(text));
      benchmark::DoNotOptimize(qm::secrets::encrypt_secret(bare, plain));
    }
    baseline += seconds_since(t1);
    state.PauseTiming();
    const auto t2 = Clock::now();
    restore.live.connection.exec("BEGIN IMMEDIATE");
    {
      // Lives for the whole block, around both rounds of checks, and is gone before the ROLLBACK
      // below.
      const qm::restore::ReadTransactionChecks one_snapshot(*plan);
      const fs::path& live_dir = restore.live.data_dir.path();
      qm::restore::check_restore_target_unchanged(*plan, restore.live.connection, live_dir, plan->shipped_programs, {});
      qm::restore::verify_staged_backup_members(*plan, {});
      benchmark::DoNotOptimize(
          qm::restore::read_backup_credential_catalog(plan->opened.source, restore.live.connection, {}));
      qm::restore::check_restore_target_unchanged(*plan, restore.live.connection, live_dir, plan->shipped_programs, {});
      qm::restore::verify_staged_backup_members(*plan, {});
    }
    restore.live.connection.exec("ROLLBACK");
    // This span includes the transaction's start and rollback, as the restore's does, so checks_ms
    // and restore_ms can be compared.
    checks += seconds_since(t2);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["credentials"] = static_cast<double>(count);
  state.counters["restore_vs_bare_aead"] = baseline / ours;
  // Summed seconds to milliseconds per iteration: 0.25 s over 5 runs is 50 ms.
  state.counters["bare_aead_ms"] = baseline * 1e3 / runs;
  state.counters["checks_ms"] = checks * 1e3 / runs;
  state.counters["restore_ms"] = ours * 1e3 / runs;
  // The plan owns both stages and the connections on their databases, so it is dropped before the
  // folder they lie in is removed.
  plan.reset();
  fs::remove_all(restore.root);
}
BENCHMARK(BM_RestoreCredentials)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
