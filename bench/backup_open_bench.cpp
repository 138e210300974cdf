// Opening a backup against the standard tools on the same archive, in the same run:
// - ours: open_backup_archive (decrypt, unpack into a stage, every member's digest checked) and
//   preflight_backup_database (hardened open, integrity check, schema scan of every row, data checks);
// - the tools: `age -d` into `tar -xf -` (through `script`: age reads passphrases from a terminal only),
//   then `sha256sum -c` over the members and `sqlite3 … "PRAGMA integrity_check"` on the database.
// The archive holds a database of this build with QM_BACKUP_OPEN_ROWS events (default 1,000,000) and one
// blob member that brings it to QM_BACKUP_OPEN_BYTES (default 2 GiB); scrypt runs at work factor 10 on
// both sides so it weighs nothing. Counters: "ours_s", "tools_s", "preflight_s" (ours after the unpack:
// well under the 300 s limit is the goal) and "speed_vs_tools" (the tools' time over ours: at least 0.9).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/age_writer.h"
#include "backup/archive_reader.h"
#include "backup/backup_preflight.h"
#include "backup/tar_writer.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "core/sha256.h"
#include "db/database.h"
#include "db/query.h"
#include "db/schema_queries.h"
#include "json/encode.h"
#include "random_bytes.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr std::string_view kPassphrase = "benchmark passphrase, long enough";
constexpr std::size_t kPiece = 1 << 20;

struct Member {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Archive {
  fs::path dir;
  fs::path file;
  fs::path sums;        // "sha256sum -c" input for the members
  fs::path passphrase;  // the passphrase line, the terminal's input
};

// The blob: one random MiB repeated, the last piece cut to size.
template <class F>
void for_each_blob_piece(std::uint64_t size, F&& f) {
  static const std::vector<std::uint8_t> piece = qm::bench::random_bytes(kPiece, 77);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done));
    f(std::span<const std::uint8_t>(piece.data(), n));
    done += n;
  }
}

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Archive& archive() {
  static const Archive built = [] {
    Archive a;
    a.dir = qm::bench::bench_dir("backup-open");
    fs::create_directories(a.dir);
    const std::uint64_t rows = qm::bench::bench_setting("QM_BACKUP_OPEN_ROWS", 1'000'000);
    const std::uint64_t bytes = qm::bench::bench_setting("QM_BACKUP_OPEN_BYTES", std::uint64_t{2} << 30);
    const fs::path db_file = a.dir / "database.sqlite";
    {
      qm::db::OpenedDatabase opened = qm::db::open_database(a.dir / "data");
      opened.connection.exec("VACUUM INTO '" + db_file.string() + "'");
    }
    {
      qm::sql::Connection conn = qm::sql::Connection::open(db_file.string(), SQLITE_OPEN_READWRITE);
      sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
      conn.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(rows) +
          ") INSERT INTO domain_events (id,type,schema_version,hlc_wall_ms,hlc_counter,hlc_device,aggregate_type,"
          "aggregate_id,payload_json,actor_id,created_at,origin) SELECT printf('ev-%08d',i),'book.progressed',1,"
          "1700000000000+i,0,'device-1','book',printf('book-%05d',i%5000),printf('{\"percent\":%d,\"cfi\":\"/6/%d\"}',"
          "i%100,i),'local','2026-01-01T00:00:00Z','user' FROM n");
    }
    const std::uint64_t db_size = fs::file_size(db_file);
    const std::uint64_t blob_size = bytes > db_size ? bytes - db_size : 1;
    qm::Sha256 blob_digest;
    for_each_blob_piece(blob_size, [&](std::span<const std::uint8_t> p) { blob_digest.update(p); });
    const std::string blob_sha = blob_digest.finish_hex();
    {
      qm::sql::Connection conn = qm::sql::Connection::open(db_file.string(), SQLITE_OPEN_READWRITE);
      sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
      qm::sql::Statement st = qm::db::prepare_statement(
          conn, "INSERT INTO blob_objects (key,kind,byte_size,sha256,storage_uri,created_at) VALUES "
                "('font:big','font',?1,?2,'blobs/font%3Abig','t')");
      qm::db::execute(st, {static_cast<std::int64_t>(blob_size), blob_sha});
    }
    const std::vector<std::uint8_t> database = read_all(db_file);
    qm::backup::BackupManifest manifest;
    manifest.format = 2;
    manifest.schema_version = 53;
    {
      qm::sql::Connection conn = qm::sql::Connection::open(db_file.string(), SQLITE_OPEN_READONLY);
      qm::sql::Statement names = qm::db::prepare_statement(
          conn, "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
      while (names.step()) {
        const std::string name(names.column_text(0));
        qm::sql::Statement count =
            qm::db::prepare_statement(conn, "SELECT count(*) FROM " + qm::db::quote_sql_identifier(name));
        count.step();
        manifest.tables[name] = static_cast<std::uint64_t>(count.column_int64(0));
      }
    }
    manifest.files = {{"blobs/font%3Abig", blob_size, blob_sha},
                      {"database.sqlite", database.size(), qm::Sha256().update(database).finish_hex()}};
    const std::string manifest_text = qm::json::encode_json_text(manifest);

    a.file = a.dir / "backup.qmbackup";
    {
      qm::UniqueFd out(::open(a.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      qm::backup::FileSink sink(qm::posix_file_system(), out.get());
      qm::backup::AgeWriteOptions options;
      options.work_factor = 10;
      qm::backup::AgeEncryptor age(sink, kPassphrase, options);
      qm::backup::TarWriter tar(age);
      tar.begin_member("manifest.json", manifest_text.size());
      tar.write(std::span(reinterpret_cast<const std::uint8_t*>(manifest_text.data()), manifest_text.size()));
      tar.end_member();
      tar.begin_member("database.sqlite", database.size());
      tar.write(database);
      tar.end_member();
      tar.begin_member("blobs/font%3Abig", blob_size);
      for_each_blob_piece(blob_size, [&](std::span<const std::uint8_t> p) { tar.write(p); });
      tar.end_member();
      tar.finish();
      age.finish();
    }
    a.sums = a.dir / "members.sha256";
    std::ofstream(a.sums) << manifest.files[0].sha256 << "  " << manifest.files[0].path << "\n"
                          << manifest.files[1].sha256 << "  " << manifest.files[1].path << "\n";
    a.passphrase = a.dir / "passphrase.txt";
    std::ofstream(a.passphrase) << kPassphrase << "\n";
    fs::remove(db_file);
    return a;
  }();
  return built;
}

double ours_once(const Archive& a, double& preflight_s) {
  const qm::backup::BackupStaging staging(a.dir / "staging");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto t0 = Clock::now();
  qm::UniqueFd fd(::open(a.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  qm::backup::UnpackedArchive unpacked = qm::backup::open_backup_archive(
      std::move(fd), qm::backup::Passphrase(std::string(kPassphrase)), staging, {});
  const auto t1 = Clock::now();
  qm::backup::PreflightedBackup checked = qm::backup::preflight_backup_database(std::move(unpacked), cancel);
  preflight_s = seconds_since(t1);
  const double total = seconds_since(t0);
  benchmark::DoNotOptimize(checked.summary.counts.events);
  return total;  // the stage's removal, when `checked` goes, is not timed
}

double tools_once(const Archive& a) {
  const fs::path out = a.dir / "extracted";
  fs::remove_all(out);
  fs::create_directories(out);
  const auto t0 = Clock::now();
  qm::bench::run_program(
      {"script", "-qec", "age -d '" + a.file.string() + "' | tar -xf - -C '" + out.string() + "'", "/dev/null"},
      a.passphrase);
  qm::bench::run_program({"sha256sum", "--quiet", "-c", a.sums.string()}, "/dev/null", out);
  qm::bench::run_program({"sqlite3", (out / "database.sqlite").string(), "PRAGMA integrity_check"}, "/dev/null");
  const double s = seconds_since(t0);
  fs::remove_all(out);
  return s;
}

void BM_BackupOpen(benchmark::State& state) {
  const Archive& a = archive();
  double ours = 0, tools = 0, preflight = 0;
  for (auto _ : state) {
    double p = 0;
    const double o = ours_once(a, p);
    const double t = tools_once(a);
    ours += o;
    tools += t;
    preflight += p;
    state.SetIterationTime(o);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["tools_s"] = tools / n;
  state.counters["preflight_s"] = preflight / n;
  state.counters["speed_vs_tools"] = tools / ours;
}
BENCHMARK(BM_BackupOpen)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
