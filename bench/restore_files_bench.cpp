// The file side of a full restore against the standard tools on the same bytes:
// - BM_PrepareAndInstallRestoreFiles: a restore that replaces every file of a blob folder (1,000 files
//   of 2 GB together by default; QM_RESTORE_BENCH_FILES and QM_RESTORE_BENCH_BYTES change both) is
//   prepared (each old content snapshotted, each new one staged, every copy hashed, flushed and renamed
//   into place) and installed (each staged content given its destination's name). The baseline in the same run is `cp` of the same files twice, as the
//   before and the after copies a user would make by hand; counter "vs_cp_twice" (their seconds over
//   ours: at least 0.8 is the goal) and "vs_synced_cp_twice", the baseline with `sync --data` of its
//   copies, since every copy of ours is flushed. A third baseline, "vs_plain_loop", is the calls a
//   restore cannot do without made one after another by a plain loop: each before and after copy read
//   in 1 MiB pieces, hashed and written under a temporary name, flushed and renamed, the folder flushed,
//   then each destination given the after copy by a second name and its folder flushed.
// - BM_RecoverRestoreJournal: the recovery of an abandoned journal of 100,000 entries by default
//   (QM_RESTORE_BENCH_ENTRIES), half of them snapshots of 64-byte files put back and half new files
//   removed, then the journal removed; timed, with entries_per_second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_dir.h"
#include "bench_setting.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "db/database.h"
#include "random_bytes.h"
#include "restore/files/file_restore.h"
#include "restore/files/full_restore_journal.h"
#include "run_program.h"
#include "support/full_restore_driver.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::bench_setting;
using qm::bench::seconds_since;

void write_bench_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One copy of the plain loop: `from` read, hashed and written to a temporary file in `dir`, flushed and
// renamed to `name`.
void plain_verified_copy(const fs::path& from, const fs::path& dir, const std::string& name, std::vector<std::uint8_t>& buffer) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const fs::path tmp = dir / (".tmp" + name);
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) throw std::runtime_error("plain loop: cannot open " + from.string());
  qm::Sha256 sha;
  for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;) {
    sha.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) throw std::runtime_error("plain loop: short write");
  }
  benchmark::DoNotOptimize(sha.finish_hex());
  if (::fsync(out) != 0) throw std::runtime_error("plain loop: fsync");
  ::close(out);
  ::close(in);
  fs::rename(tmp, dir / name);
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("plain loop: folder flush");
  ::close(fd);
}

// The plain loop over `files` files named f0, f1, ...: the befores from `current`, the afters from
// `staged`, into `journal`; then each destination in `destinations` (a copy of `current`) given its after
// by a second name.
double plain_restore_loop(const fs::path& current, const fs::path& staged, const fs::path& journal,
                          const fs::path& destinations, std::uint64_t files) {
  std::vector<std::uint8_t> buffer(1 << 20);
  const auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i);
    plain_verified_copy(current / name, journal, std::to_string(i) + ".before", buffer);
    plain_verified_copy(staged / name, journal, std::to_string(i) + ".after", buffer);
  }
  sync_folder(journal);
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path tmp = destinations / ".tmp";
    fs::create_hard_link(journal / (std::to_string(i) + ".after"), tmp);
    fs::rename(tmp, destinations / ("f" + std::to_string(i)));
  }
  sync_folder(destinations);
  return seconds_since(t0);
}

void BM_PrepareAndInstallRestoreFiles(benchmark::State& state) {
  const std::uint64_t files = bench_setting("QM_RESTORE_BENCH_FILES", 1'000);
  const std::uint64_t total = bench_setting("QM_RESTORE_BENCH_BYTES", 2'000'000'000);
  const std::uint64_t each = total / files;
  const fs::path root = qm::bench::bench_dir("restore-files");
  // The staged members of the two restores the rounds alternate between: to the new content and back.
  const fs::path data = root / "data", staged_new = root / "staged-new", staged_old = root / "staged-old",
                 copy = root / "copy";
  { qm::db::OpenedDatabase opened = qm::db::open_database(data); }
  fs::create_directories(data / "blobs");
  fs::create_directories(staged_new);
  fs::create_directories(staged_old);
  std::vector<std::string> old_digests, new_digests;
  for (std::uint64_t i = 0; i < files; ++i) {
    const auto old_bytes = qm::bench::random_bytes(each, 2 * i);
    const auto new_bytes = qm::bench::random_bytes(each, 2 * i + 1);
    write_bench_file(data / "blobs" / ("f" + std::to_string(i)), old_bytes);
    write_bench_file(staged_old / ("f" + std::to_string(i)), old_bytes);
    write_bench_file(staged_new / ("f" + std::to_string(i)), new_bytes);
    old_digests.push_back(qm::Sha256().update(old_bytes).finish_hex());
    new_digests.push_back(qm::Sha256().update(new_bytes).finish_hex());
  }
  double ours = 0, baseline = 0, synced_baseline = 0, plain = 0;
  bool forward = true;  // which content is the old one this round
  for (auto _ : state) {
    std::vector<qm::restore::RestoreFileOperation> ops;
    for (std::uint64_t i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i);
      ops.push_back({"blobs/" + name, qm::restore::FileDigest{each, forward ? old_digests[i] : new_digests[i]},
                     qm::restore::StagedRestoreFile{(forward ? staged_new : staged_old) / name,
                                                    {each, forward ? new_digests[i] : old_digests[i]}}});
    }
    auto conn = qm::testing_support::open_restore_test_connection(data);
    const auto t0 = Clock::now();
    conn.exec("BEGIN IMMEDIATE");
    const auto prepared = qm::restore::prepare_restore_files(conn, data, ops, {});
    qm::restore::place_restore_files(prepared, {});
    qm::restore::set_kv_flag(prepared, conn);
    conn.exec("COMMIT");
    ours += seconds_since(t0);

    state.PauseTiming();
    qm::restore::run_full_restore_journal(conn, data);
    forward = !forward;
    for (const bool synced : {false, true}) {
      fs::remove_all(copy);
      fs::create_directories(copy);
      const auto t1 = Clock::now();
      qm::bench::run_program({"cp", "-r", (data / "blobs").string(), (copy / "before").string()});
      qm::bench::run_program({"cp", "-r", staged_new.string(), (copy / "after").string()});
      if (synced) qm::bench::run_program({"sh", "-c", "sync --data \"$0\"/before/* \"$0\"/after/*", copy.string()});
      (synced ? synced_baseline : baseline) += seconds_since(t1);
    }
    fs::remove_all(copy);
    fs::create_directories(copy / "journal");
    qm::bench::run_program({"cp", "-r", (data / "blobs").string(), (copy / "destinations").string()});
    ::sync();
    plain += plain_restore_loop(data / "blobs", staged_new, copy / "journal", copy / "destinations", files);
    fs::remove_all(copy);
    state.ResumeTiming();
  }
  const double mb = static_cast<double>(each * files) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["files"] = static_cast<double>(files);
  state.counters["MB"] = static_cast<double>(each * files) / 1e6;
  state.counters["restore_MBps"] = mb / ours;
  state.counters["vs_cp_twice"] = baseline / ours;
  state.counters["vs_synced_cp_twice"] = synced_baseline / ours;
  state.counters["vs_plain_loop"] = plain / ours;
  fs::remove_all(root);
}
BENCHMARK(BM_PrepareAndInstallRestoreFiles)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_RecoverRestoreJournal(benchmark::State& state) {
  const std::uint64_t entries = bench_setting("QM_RESTORE_BENCH_ENTRIES", 100'000);
  const fs::path root = qm::bench::bench_dir("restore-journal");
  const fs::path data = root / "data";
  { qm::db::OpenedDatabase opened = qm::db::open_database(data); }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The journal an apply leaves when it stops after its installs, written here directly and without
    // flushes (preparing 100,000 flushed copies would take many times the recovery measured): the even
    // entries' files were removed by the install and have their snapshots, the odd ones are new files
    // the install put in place.
    fs::remove_all(data / "blobs");
    fs::remove_all(qm::restore::restore_journal_root(data));
    fs::create_directories(data / "blobs");
    const std::string id = qm::new_uuid_v4();
    const fs::path journal = qm::restore::restore_journal_root(data) / id;
    fs::create_directories(journal);
    qm::restore::RestoreFileManifest manifest{qm::restore::kRestoreFileManifestVersion, id, {}};
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::string name = "e" + std::to_string(i);
      const auto bytes = qm::bench::random_bytes(64, i);
      const qm::restore::FileDigest digest{64, qm::Sha256().update(bytes).finish_hex()};
      if (i % 2 == 0) {
        write_bench_file(journal / (std::to_string(i) + ".before"), bytes);
        manifest.entries.push_back({"blobs/" + name, digest, std::nullopt});
      } else {
        write_bench_file(journal / (std::to_string(i) + ".after"), bytes);
        write_bench_file(data / "blobs" / name, bytes);
        manifest.entries.push_back({"blobs/" + name, std::nullopt, digest});
      }
    }
    std::ofstream(journal / "ready.json", std::ios::binary) << qm::restore::encode_restore_file_manifest(manifest);
    auto conn = qm::testing_support::open_restore_test_connection(data);
    ::sync();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    qm::restore::run_full_restore_journal(conn, data);
    seconds += seconds_since(t0);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["entries_per_second"] = static_cast<double>(entries) * static_cast<double>(state.iterations()) / seconds;
  fs::remove_all(root);
}
BENCHMARK(BM_RecoverRestoreJournal)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
