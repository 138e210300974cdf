// What deletes and the start cost now that a deleted blob's file waits for its commit to reach the disk by
// the database's own course, and the start walks the library only after a run that did not end settled.
// Each benchmark runs its baselines in the same iterations, interleaved:
//
// - BM_DeleteBlob: one delete_blob_object at a time (kDeletes per side per iteration) beside a delete of a
//   key whose row names no file (nothing to remove at all) and beside the delete as it was before, with a
//   passive checkpoint forced for its file (the old forced checkpoint). Counters "delete_us",
//   "no_removal_us", "forced_checkpoint_us"; "delete_over_no_removal" (the goal: 1.2 at most) and
//   "forced_checkpoint_over_delete"; "deferred_removal_us": what removing one file adds to the later
//   checkpoint that releases it (in the application, on the blocking pool, off the commands).
// - BM_ReleaseBooks: library_release_book_files of 100 removed books (two blobs each) beside the release
//   of 100 books whose blobs name no file, and beside the release with the forced checkpoint it made
//   before. Counters "release_ms", "no_removal_ms", "forced_checkpoint_ms", "release_over_no_removal"
//   (goal: 1.2 at most), "forced_checkpoint_over_release", and "deferred_removals_ms": what removing the
//   200 files adds to the later checkpoint that releases them.
// - BM_ReleaseThenNextCommand: the command that comes right after a release of 100 removed books, once
//   SQLite's own checkpoint has made its 200 removals due and their turn has taken the connection: the
//   turn (a bounded slice of the removals) and then the command (one get_blob_info), timed together: what
//   a command arriving as the turn begins waits for. Beside it the build before, whose turn ran every due
//   removal in one hold. Counters "turn_then_command_ms", "one_hold_then_command_ms",
//   "one_hold_over_turn" and "turns" (the turns the 200 removals take).
// - BM_StartUpAfterCleanExit/N: from the open of a data folder of N blobs that the last run left settled
//   to the first answer (the open with the application's hooks, its recovery of blob writes, one
//   get_blob_info), then the exit's settling (outside the clock); beside it the same start over 1,000
//   blobs, and the start with the old sweep (every live row read into a set, the blob folder walked).
//   Counters "start_ms", "start_1000_ms", "old_sweep_start_ms", "start_over_start_1000" (goal: 1.2 at
//   most) and "old_sweep_over_start".
// - BM_ProgramStartUpAfterCleanExit/N: `quiremark --headless` started on such a data folder, to its first
//   reply; the program's exit (outside the clock) leaves it settled for the next. Beside it the program
//   over 1,000 blobs. Counters "program_start_ms", "program_start_1000_ms", "program_start_over_start_1000".
//
// Arg 1 of the first two keeps the disk busy with another writer (1 MiB written and flushed over and over
// by a thread of its own) while they run. The library folders are made once per size and kept for the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_seams.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "blobs/blob_key.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_settled_mark.h"
#include "blobs/blob_store.h"
#include "core/base64.h"
#include "core/blocking_pool.h"
#include "core/sqlite_commits_on_disk.h"
#include "core/sha256.h"
#include "db/commit_work.h"
#include "db/database.h"
#include "db/db.h"
#include "db/query.h"
#include "library/library_cleanup.h"
#include "support/child_process.h"
#include "support/headless_peer.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;

// Another writer on the same disk while it lives: 1 MiB written and flushed, over and over.
class BusyDisk {
 public:
  BusyDisk(const fs::path& dir, bool on) {
    if (!on) return;
    thread_ = std::thread([this, file = dir / "busy.bin"] {
      const std::vector<char> chunk(1 << 20, 'b');
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      while (fd >= 0 && !stop_.load()) {
        if (::pwrite(fd, chunk.data(), chunk.size(), 0) < 0 || ::fdatasync(fd) != 0) break;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  ~BusyDisk() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A blob stored as any other, whose row then names no file: what a delete with nothing to remove deletes,
// the same rows and push state as a delete that has a file.
void store_row_without_file(qm::sql::Connection& conn, const fs::path& data, const std::string& key) {
  qm::blobs::store_blob_bytes(conn, data, key, std::nullopt, qm::as_bytes(key));
  auto st = qm::db::prepare_cached_statement(conn, "UPDATE blob_objects SET storage_uri = NULL WHERE key = ?1");
  qm::db::execute(*st, {key});
}

// The library's database as the commands have it: behind its lock, with the work that waits for its
// commits to reach the disk taken to a pool of its own, as the application takes it to its blocking pool.
// With `turns_by_hand`, the jobs are kept for run_turn instead, so that a benchmark can say when a turn
// comes.
class CommandDatabase {
 public:
  explicit CommandDatabase(const fs::path& dir, bool turns_by_hand = false) {
    qm::db::OpenedDatabase opened = qm::db::open_database(dir);
    data_ = opened.data_dir.path();
    db_ = std::make_shared<qm::db::Db>(std::move(opened.connection));
    qm::db::schedule_commit_work(db_, [this, turns_by_hand](qm::BlockingPool::Job job) {
      if (turns_by_hand) {
        turns_.push_back(std::move(job));
      } else {
        pool_.submit(std::move(job));
      }
      return true;
    });
  }
  // Runs the first turn handed over, which takes the lock itself; false when there is none.
  bool run_turn() {
    if (turns_.empty()) return false;
    qm::BlockingPool::Job job = std::move(turns_.front());
    turns_.erase(turns_.begin());
    job.run(0);
    return true;
  }
  void drop_turns() { turns_.clear(); }
  ~CommandDatabase() {
    pool_.shutdown();
    db_.reset();  // the close runs what still waits
  }
  CommandDatabase(const CommandDatabase&) = delete;
  CommandDatabase& operator=(const CommandDatabase&) = delete;

  const fs::path& data() const { return data_; }
  // One command: the lock taken, `work` done with the connection; answers the seconds it took.
  double command(const std::function<void(qm::sql::Connection&)>& work) {
    const auto t0 = Clock::now();
    db_->with(work);
    return qm::bench::seconds_since(t0);
  }

 private:
  fs::path data_;
  std::shared_ptr<qm::db::Db> db_;
  qm::BlockingPool pool_{1};
  std::vector<qm::BlockingPool::Job> turns_;
};

// A commit outside the clock: after a checkpoint that took the whole log, the next write starts the log
// again and flushes its new header, a cost that belongs to whatever checkpointed, not to the write timed next.
void absorb_log_restart(qm::sql::Connection& conn) {
  conn.exec("CREATE TABLE IF NOT EXISTS bench_tick (n INTEGER); INSERT INTO bench_tick VALUES (1)");
}

// The log checkpointed and started again, so that the next timed writes find it empty.
void fresh_log(qm::sql::Connection& conn) {
  qm::blobs::database_log_on_disk(conn);
  absorb_log_restart(conn);
}

// The delete as it was: the row marked, the log checkpointed for its file, the file removed.
void delete_with_forced_checkpoint(qm::sql::Connection& conn, const fs::path& data, const std::string& key) {
  qm::blobs::delete_blob_object(conn, data, key);
  qm::blobs::database_log_on_disk(conn);
}

// The times summed over a removal benchmark's iterations.
struct SideSums {
  double timed;                    // the side whose removals wait for the log
  double no_removal;               // the same with nothing to remove
  double forced;                   // the same as it was, with its forced checkpoint
  double checkpoint_after_timed;   // the checkpoint that releases the timed side's files
  double checkpoint_after_none;    // the same checkpoint after the side with nothing to remove
};
struct SideNames {
  const char* timed;     // "delete": counters "delete_us", "delete_over_no_removal", …
  const char* deferred;  // the counter of what the removals add to the checkpoint that releases them
  const char* unit;      // "us" or "ms"
  double scale;          // seconds to the unit
  double per_iteration;  // operations timed per iteration
};
void report_sides(benchmark::State& state, const SideNames& names, const SideSums& sums) {
  const double count = names.per_iteration * static_cast<double>(state.iterations());
  const auto per_op = [&](double seconds) { return seconds / count * names.scale; };
  const std::string unit = std::string("_") + names.unit;
  state.counters[names.timed + unit] = per_op(sums.timed);
  state.counters["no_removal" + unit] = per_op(sums.no_removal);
  state.counters["forced_checkpoint" + unit] = per_op(sums.forced);
  state.counters[std::string(names.timed) + "_over_no_removal"] = sums.timed / sums.no_removal;
  state.counters[std::string("forced_checkpoint_over_") + names.timed] = sums.forced / sums.timed;
  state.counters[names.deferred + unit] = per_op(sums.checkpoint_after_timed - sums.checkpoint_after_none);
}

void BM_DeleteBlob(benchmark::State& state) {
  constexpr int kDeletes = 100;
  const fs::path dir = qm::bench::bench_dir("blob-delete");
  const BusyDisk busy(dir, state.range(0) == 1);
  int n = 0;
  int round = 0;
  double delete_s = 0, no_removal_s = 0, forced_s = 0, checkpoint_after_delete_s = 0, checkpoint_after_none_s = 0;
  {
    CommandDatabase database(dir / "data");
    const fs::path& data = database.data();
    const auto command = [&](const std::function<void(qm::sql::Connection&)>& work) { return database.command(work); };
    for (auto _ : state) {
      std::vector<std::string> with_files, forced, without_files;
      for (int i = 0; i < kDeletes; ++i, ++n) {
        with_files.push_back(fmt::format("cover:d{}", n));
        forced.push_back(fmt::format("cover:f{}", n));
        without_files.push_back(fmt::format("cover:n{}", n));
        command([&](qm::sql::Connection& conn) {
          for (const std::string* key : {&with_files.back(), &forced.back()})
            qm::blobs::store_blob_bytes(conn, data, *key, std::nullopt, qm::as_bytes(*key));
          store_row_without_file(conn, data, without_files.back());
        });
      }
      // Each side of deletes that force nothing starts on a log that holds nothing (checkpointed and
      // started again, outside the clock), so that neither meets SQLite's own checkpoint by the turn of
      // the pages written before it; their files go at the checkpoint asked for after them, whose extra
      // time is the deferred removals'. Which side goes first swaps each iteration. Then the old deletes,
      // each of whose checkpoints makes the next write start the log again (which flushes its header),
      // as each delete then did.
      const auto deletes = [&](const std::vector<std::string>& keys, double& seconds, double& checkpoint_seconds) {
        command(fresh_log);
        for (const std::string& key : keys)
          seconds += command([&](qm::sql::Connection& conn) { qm::blobs::delete_blob_object(conn, data, key); });
        checkpoint_seconds += command([](qm::sql::Connection& conn) { qm::blobs::database_log_on_disk(conn); });
      };
      double s = 0;
      if (round % 2 == 0) deletes(with_files, s, checkpoint_after_delete_s);
      deletes(without_files, no_removal_s, checkpoint_after_none_s);
      if (round % 2 == 1) deletes(with_files, s, checkpoint_after_delete_s);
      ++round;
      command(absorb_log_restart);
      for (int i = 0; i < kDeletes; ++i)
        forced_s += command([&](qm::sql::Connection& conn) { delete_with_forced_checkpoint(conn, data, forced[i]); });
      delete_s += s;
      state.SetIterationTime(s);
    }
  }
  report_sides(state, {"delete", "deferred_removal", "us", 1e6, static_cast<double>(kDeletes)},
               {delete_s, no_removal_s, forced_s, checkpoint_after_delete_s, checkpoint_after_none_s});
  fs::remove_all(dir);
}
BENCHMARK(BM_DeleteBlob)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// `count` removed books, their two blobs stored as files (or, without files, with rows that name none).
std::vector<std::string> removed_books(qm::sql::Connection& conn, const fs::path& data, const std::string& prefix,
                                       int count, bool with_files) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string id = fmt::format("{}{:03}", prefix, i);
    conn.exec(fmt::format("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, "
                          "updated_at) VALUES ('{0}', 'T', 'A', 'epub', '{0}.epub', 1, 't', 't')",
                          id));
    for (const std::string& key : qm::library::book_blob_keys(id)) {
      if (with_files) {
        qm::blobs::store_blob_bytes(conn, data, key, std::nullopt, qm::as_bytes(key));
      } else {
        store_row_without_file(conn, data, key);
      }
    }
    conn.exec(fmt::format("DELETE FROM books WHERE id = '{}'", id));
    ids.push_back(id);
  }
  return ids;
}

void BM_ReleaseBooks(benchmark::State& state) {
  constexpr int kBooks = 100;
  const fs::path dir = qm::bench::bench_dir("book-release");
  const BusyDisk busy(dir, state.range(0) == 1);
  int round = 0;
  double release_s = 0, no_removal_s = 0, forced_s = 0, checkpoint_after_release_s = 0, checkpoint_after_none_s = 0;
  {
    CommandDatabase database(dir / "data");
    const fs::path& data = database.data();
    const auto command = [&](const std::function<void(qm::sql::Connection&)>& work) { return database.command(work); };
    // Each side starts on a log that holds nothing (fresh_log, outside the clock), so that none of them
    // meets SQLite's own checkpoint by the turn of the pages written before it.
    for (auto _ : state) {
      const std::string r = std::to_string(round++);
      std::vector<std::string> with_files, forced, without_files;
      command([&](qm::sql::Connection& conn) {
        with_files = removed_books(conn, data, "w" + r + "-", kBooks, true);
        forced = removed_books(conn, data, "f" + r + "-", kBooks, true);
        without_files = removed_books(conn, data, "n" + r + "-", kBooks, false);
        fresh_log(conn);
      });
      const double s = command([&](qm::sql::Connection& conn) { qm::library::release_book_files(conn, data, with_files); });
      // The files go at the next checkpoint that takes the whole log: here the one asked for next.
      checkpoint_after_release_s += command([](qm::sql::Connection& conn) { qm::blobs::database_log_on_disk(conn); });
      command(absorb_log_restart);
      no_removal_s +=
          command([&](qm::sql::Connection& conn) { qm::library::release_book_files(conn, data, without_files); });
      checkpoint_after_none_s += command([](qm::sql::Connection& conn) { qm::blobs::database_log_on_disk(conn); });
      command(absorb_log_restart);
      forced_s += command([&](qm::sql::Connection& conn) {
        qm::library::release_book_files(conn, data, forced);
        qm::blobs::database_log_on_disk(conn);
        absorb_log_restart(conn);  // the start of the log again that its checkpoint brings is its own
      });
      release_s += s;
      state.SetIterationTime(s);
    }
  }
  report_sides(state, {"release", "deferred_removals", "ms", 1e3, 1},
               {release_s, no_removal_s, forced_s, checkpoint_after_release_s, checkpoint_after_none_s});
  fs::remove_all(dir);
}
BENCHMARK(BM_ReleaseBooks)->Arg(0)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReleaseThenNextCommand(benchmark::State& state) {
  constexpr int kBooks = 100;
  const fs::path dir = qm::bench::bench_dir("release-next-command");
  int round = 0;
  double turn_s = 0, one_hold_s = 0;
  int turns = 0;
  {
    CommandDatabase database(dir / "data", true);
    const fs::path& data = database.data();
    const auto command = [&](const std::function<void(qm::sql::Connection&)>& work) { return database.command(work); };
    command([&](qm::sql::Connection& conn) {
      qm::blobs::store_blob_bytes(conn, data, "cover:live", std::nullopt, qm::as_bytes("live"));
      conn.exec("CREATE TABLE bench_pad (v BLOB)");
    });
    const auto next_command = [&] {
      command([&](qm::sql::Connection& conn) {
        benchmark::DoNotOptimize(qm::blobs::resolve_blob_info(conn, data, "cover:live"));
      });
    };
    // A release whose removals SQLite's own checkpoint then makes due: a commit of more pages than its
    // threshold, which hands the removals' turn over.
    const auto release_until_due = [&](const std::string& prefix) {
      command([&](qm::sql::Connection& conn) {
        conn.exec("DELETE FROM bench_pad");
        const std::vector<std::string> ids = removed_books(conn, data, prefix, kBooks, true);
        fresh_log(conn);
        qm::library::release_book_files(conn, data, ids);
        conn.exec("INSERT INTO bench_pad VALUES (randomblob(4300000))");
      });
    };
    for (auto _ : state) {
      const std::string r = std::to_string(round++);
      release_until_due("t" + r + "-");
      const auto t0 = Clock::now();
      database.run_turn();
      next_command();
      const double s = qm::bench::seconds_since(t0);
      for (++turns; database.run_turn();) ++turns;
      // The build before: the turn ran every due removal before it let go of the connection.
      release_until_due("o" + r + "-");
      const auto t1 = Clock::now();
      command([](qm::sql::Connection& conn) {
        while (conn.commits_on_disk().waiting() > 0) conn.commits_on_disk().run_scheduled_work();
      });
      next_command();
      one_hold_s += qm::bench::seconds_since(t1);
      database.drop_turns();
      turn_s += s;
      state.SetIterationTime(s);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["turn_then_command_ms"] = turn_s / n * 1e3;
  state.counters["one_hold_then_command_ms"] = one_hold_s / n * 1e3;
  state.counters["one_hold_over_turn"] = one_hold_s / turn_s;
  state.counters["turns"] = turns / n;
  fs::remove_all(dir);
}
BENCHMARK(BM_ReleaseThenNextCommand)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// A library of `blobs` covers, every one a row and a file, that a run left settled; made once per size,
// under `root`/data/com.quiremark.app (the program's data folder for that root).
fs::path settled_library(std::int64_t blobs) {
  // Removed when the benchmark program ends.
  static struct Libraries {
    std::map<std::int64_t, fs::path> roots;
    ~Libraries() {
      std::error_code ec;
      for (const auto& [size, root] : roots) fs::remove_all(root, ec);
    }
  } made;
  if (auto found = made.roots.find(blobs); found != made.roots.end())
    return qm::shell::testing::peer_data_dir(found->second);
  const fs::path root = qm::bench::bench_dir("start-" + std::to_string(blobs));
  const fs::path data = qm::shell::testing::peer_data_dir(root);
  {
    auto opened = qm::db::open_database(data);
    qm::sql::Connection& conn = opened.connection;
    fs::create_directories(data / "blobs");
    conn.exec("BEGIN");
    auto insert = qm::db::prepare_statement(
        conn,
        "INSERT INTO blob_objects (key, kind, mime_type, byte_size, sha256, storage_uri, sync_required, created_at) "
        "VALUES (?1, 'cover_image', 'image/png', ?2, ?3, ?4, 1, 't')");
    for (std::int64_t i = 0; i < blobs; ++i) {
      const std::string key = fmt::format("cover:{:06}", i);
      const std::string name = qm::blobs::percent_encode_blob_key(key);
      const std::string content = "cover " + key;
      std::ofstream(data / "blobs" / name, std::ios::binary) << content;
      qm::db::execute(insert, {key, static_cast<std::int64_t>(content.size()), qm::sha256_hex(content),
                               qm::blobs::blob_storage_uri(name)});
    }
    conn.exec("COMMIT");
    qm::blobs::settle_blob_store_at_exit(conn, data);
  }
  ::sync();
  made.roots.emplace(blobs, root);
  return data;
}

// The start-up sweep as it was: every live row's file name read into a set, the blob folder walked for a
// file that none names, and a checkpoint before any removal.
std::size_t old_start_up_sweep(qm::sql::Connection& conn, const fs::path& data) {
  std::set<std::string> named;
  auto st = qm::db::prepare_statement(
      conn, "SELECT storage_uri FROM blob_objects WHERE deleted_at IS NULL AND storage_uri IS NOT NULL");
  for (const std::string& location : qm::db::query_rows(st, {}, [](const qm::db::Row& r) { return r.text(0); })) {
    const std::vector<std::string> names = qm::blobs::managed_location_names(location);
    if (names.size() == 2 && names[0] == qm::blobs::kBlobsDirName) named.insert(names[1]);
  }
  std::vector<fs::path> unnamed;
  std::error_code ec;
  for (fs::directory_iterator it(qm::blobs::blob_dir(data), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!qm::blobs::is_storable_blob_file_name(name) || named.contains(name)) continue;
    if (qm::blobs::percent_encode_blob_key(qm::blobs::decode_blob_file_name(name)) != name) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    unnamed.push_back(it->path());
  }
  if (unnamed.empty() || !qm::blobs::database_log_on_disk(conn)) return 0;
  return unnamed.size();
}

// One start to its first answer: the new one (the application's hooks and its recovery of blob writes), or
// the one with the old sweep. The exit's settling follows outside the clock.
double start_once(const fs::path& data, bool old_sweep) {
  static const qm::app::DesktopSeams seams = qm::app::default_desktop_seams();
  const auto t0 = Clock::now();
  qm::db::OpenedDatabase opened = qm::db::open_database(data, seams.open_database_hooks);
  if (old_sweep) {
    qm::blobs::settle_blob_puts(opened.connection, data);
    benchmark::DoNotOptimize(old_start_up_sweep(opened.connection, data));
  } else {
    benchmark::DoNotOptimize(seams.recover_blob_writes(opened.connection, data));
  }
  benchmark::DoNotOptimize(qm::blobs::resolve_blob_info(opened.connection, data, "cover:000000"));
  const double s = qm::bench::seconds_since(t0);
  qm::blobs::settle_blob_store_at_exit(opened.connection, data);
  return s;
}

// Each iteration times `start` over the library of state.range(0) blobs (the iteration's time) and over
// 1,000 blobs, the two in turns that swap each iteration, then `other` (when given) over the larger
// library again; the sums of the three.
struct StartSums {
  double start = 0;
  double start_1000 = 0;
  double other = 0;
};
StartSums time_starts(benchmark::State& state, const std::function<double(const fs::path&)>& start,
                      const std::function<double(const fs::path&)>& other = {}) {
  const fs::path data = settled_library(state.range(0));
  const fs::path small = settled_library(1000);
  // A few starts first, outside the clock, so that the library just written is settled on the disk and
  // its pages read once.
  for (int i = 0; i < 3; ++i)
    for (const fs::path& d : {data, small}) (void)start(d);
  StartSums sums;
  bool small_first = false;
  for (auto _ : state) {
    if (small_first) sums.start_1000 += start(small);
    const double s = start(data);
    if (!small_first) sums.start_1000 += start(small);
    small_first = !small_first;
    if (other) sums.other += other(data);
    sums.start += s;
    state.SetIterationTime(s);
  }
  return sums;
}

void BM_StartUpAfterCleanExit(benchmark::State& state) {
  const StartSums sums = time_starts(
      state, [](const fs::path& d) { return start_once(d, false); }, [](const fs::path& d) { return start_once(d, true); });
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = sums.start / n * 1e3;
  state.counters["start_1000_ms"] = sums.start_1000 / n * 1e3;
  state.counters["old_sweep_start_ms"] = sums.other / n * 1e3;
  state.counters["start_over_start_1000"] = sums.start / sums.start_1000;
  state.counters["old_sweep_over_start"] = sums.other / sums.start;
}
BENCHMARK(BM_StartUpAfterCleanExit)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The program started on the data folder of `data` to its first reply; its exit, outside the clock, leaves
// the folder settled again.
double program_start_once(const fs::path& data) {
  const fs::path root = data.parent_path().parent_path();
  const auto t0 = Clock::now();
  qm::shell::testing::ChildProcess child(QM_BENCH_EXECUTABLE, {"--headless"}, qm::shell::testing::isolated_environment(root));
  child.write_line(R"({"id":1,"cmd":"get_blob_info","args":{"key":"cover:000000"}})");
  for (;;) {
    const std::optional<std::string> line = child.read_line();
    if (!line) throw std::runtime_error("the program ended before its first answer");
    if (line->find("\"id\":1") != std::string::npos) break;
  }
  const double s = qm::bench::seconds_since(t0);
  child.close_stdin();
  if (child.wait() != 0) throw std::runtime_error("the program failed: " + child.stderr_tail());
  return s;
}

void BM_ProgramStartUpAfterCleanExit(benchmark::State& state) {
  const StartSums sums = time_starts(state, &program_start_once);
  const double n = static_cast<double>(state.iterations());
  state.counters["program_start_ms"] = sums.start / n * 1e3;
  state.counters["program_start_1000_ms"] = sums.start_1000 / n * 1e3;
  state.counters["program_start_over_start_1000"] = sums.start / sums.start_1000;
}
BENCHMARK(BM_ProgramStartUpAfterCleanExit)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
