// Throughput of the backup archive's codecs against the standard tools on the same bytes:
// - BM_AgeEncrypt / BM_AgeDecrypt: a file of N MiB (argument; 1024 is the full 1 GiB) sealed into an age
//   file and opened again, ours (file to file through the codecs) against the age command. scrypt is
//   timed apart on both sides: ours is the set-up of the codec in the same run (scrypt and the header),
//   age's is `age -p` / `age -d` on an empty file through `script` (age reads passphrases from a
//   terminal only). The streams: our total less our set-up, against age on the same bytes for an X25519
//   recipient (the same STREAM payload without scrypt, so no subtraction of a noisy scrypt is needed). Counters: "encrypt_vs_age" / "decrypt_vs_age" (our MB/s over age's: at least 0.8 is the
//   goal) and "scrypt_vs_age" (our scrypt time over age's: at most 1.2). On a loaded machine wall time
//   says little, so the same three are also given in CPU time (user and system, ours from the thread's
//   clock, age's from the rusage of the children): "*_cpu_vs_age".
// - BM_TarWrite / BM_TarRead: 1,000 files of 1 to 64 KiB written into a tar file and extracted again,
//   ours against `tar --format=gnu -b1 -cf` and `tar -xf`. Counters "write_vs_tar" and "read_vs_tar" (our
//   speed over tar's: at least 0.9).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/age_reader.h"
#include "backup/age_writer.h"
#include "backup/bounded_source_reader.h"
#include "backup/tar_reader.h"
#include "backup/tar_writer.h"
#include "bench_clock.h"
#include "bench_dir.h"
#include "core/file_system.h"
#include "random_bytes.h"
#include "run_program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr std::string_view kBenchPassphrase = "benchmark passphrase, long enough";

struct Timing {
  double total = 0, setup = 0;          // wall seconds: the whole run, and the codec's set-up (scrypt, header)
  double total_cpu = 0, setup_cpu = 0;  // the same in CPU seconds
};

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A program, its standard input the file `input`: wall and CPU seconds (the CPU time of the program and
// of the children it waits for).
Timing run_timed(std::vector<std::string> argv, const fs::path& input) {
  const double cpu0 = children_cpu_seconds();
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double s = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return {s, 0, children_cpu_seconds() - cpu0, 0};
}

// `command` through `script` (a terminal for age, which reads passphrases from one only).
Timing run_in_terminal(const std::string& command, const fs::path& input) {
  return run_timed({"script", "-qec", command, "/dev/null"}, input);
}

void write_whole(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {
    if (fd < 0) throw std::runtime_error("open failed");
  }
  ~Fd() { ::close(fd); }
};

// Ours: the plain file sealed into `out`, read and written in 1 MiB pieces.
Timing our_encrypt(const fs::path& in, const fs::path& out) {
  const auto t0 = Clock::now();
  const double c0 = qm::bench::thread_cpu_seconds();
  Fd src(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  Fd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  qm::backup::FileSink sink(qm::posix_file_system(), dst.fd);
  qm::backup::FdSource source(src.fd);
  qm::backup::AgeEncryptor enc(sink, kBenchPassphrase);
  const double setup = seconds_since(t0);
  const double setup_cpu = qm::bench::thread_cpu_seconds() - c0;
  std::vector<std::uint8_t> buf(1 << 20);
  while (const std::size_t n = source.read(buf)) enc.write(std::span(buf).first(n));
  enc.finish();
  return {seconds_since(t0), setup, qm::bench::thread_cpu_seconds() - c0, setup_cpu};
}

Timing our_decrypt(const fs::path& in, const fs::path& out) {
  const auto t0 = Clock::now();
  const double c0 = qm::bench::thread_cpu_seconds();
  Fd src(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  Fd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  qm::backup::FileSink sink(qm::posix_file_system(), dst.fd);
  qm::backup::FdSource file(src.fd);
  qm::backup::BoundedSourceReader source(file, qm::backup::kAgeHeaderLimit);
  qm::backup::AgeDecryptor dec(source, kBenchPassphrase);
  const double setup = seconds_since(t0);
  const double setup_cpu = qm::bench::thread_cpu_seconds() - c0;
  std::vector<std::uint8_t> buf(1 << 20);
  while (const std::size_t n = dec.read(buf)) sink.write(std::span(buf).first(n));
  return {seconds_since(t0), setup, qm::bench::thread_cpu_seconds() - c0, setup_cpu};
}

// The sums of the runs of one benchmark, both sides, and the counters made of them.
struct Sums {
  double ours = 0, ours_scrypt = 0, age = 0, age_scrypt = 0;
  double ours_cpu = 0, ours_scrypt_cpu = 0, age_cpu = 0, age_scrypt_cpu = 0;
  void add_ours(const Timing& t) {
    ours += t.total, ours_scrypt += t.setup, ours_cpu += t.total_cpu, ours_scrypt_cpu += t.setup_cpu;
  }
  // age's stream: a run on the whole file for an X25519 recipient (the same STREAM payload, no scrypt);
  // its scrypt: a passphrase run on an empty file (scrypt and the program's start).
  void add_age(const Timing& stream, const Timing& scrypt) {
    age += stream.total, age_scrypt += scrypt.total, age_cpu += stream.total_cpu, age_scrypt_cpu += scrypt.total_cpu;
  }
  void report(benchmark::State& state, std::size_t size, const std::string& what) const {
    const double mb = static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations());
    const double ours_stream = ours - ours_scrypt, age_stream = age;
    state.counters["ours_MBps"] = mb / ours_stream;
    state.counters["age_MBps"] = mb / age_stream;
    state.counters[what + "_vs_age"] = age_stream / ours_stream;
    state.counters["scrypt_vs_age"] = ours_scrypt / age_scrypt;
    state.counters[what + "_cpu_vs_age"] = age_cpu / (ours_cpu - ours_scrypt_cpu);
    state.counters["scrypt_cpu_vs_age"] = ours_scrypt_cpu / age_scrypt_cpu;
  }
};

struct AgeFixture {
  fs::path dir, plain, empty, answers_p, answers_d, key;
  std::string recipient;
  std::size_t size;
  explicit AgeFixture(std::size_t mib) : dir(qm::bench::bench_dir("archive-age")), size(mib << 20) {
    fs::create_directories(dir);
    plain = dir / "plain";
    empty = dir / "empty";
    write_whole(plain, qm::bench::random_bytes(size, 7));
    write_whole(empty, {});
    const std::string pw(kBenchPassphrase);
    answers_p = dir / "answers_p";
    answers_d = dir / "answers_d";
    const std::string two = pw + "\n" + pw + "\n", one = pw + "\n";
    write_whole(answers_p, std::vector<std::uint8_t>(two.begin(), two.end()));
    write_whole(answers_d, std::vector<std::uint8_t>(one.begin(), one.end()));
    key = dir / "key.txt";
    qm::bench::run_program({"age-keygen", "-o", key.string()});
    std::ifstream in(key);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("# public key: ")) recipient = line.substr(14);
    if (recipient.empty()) throw std::runtime_error("age-keygen wrote no public key");
  }
  ~AgeFixture() { fs::remove_all(dir); }
  Timing age_encrypt(const fs::path& in, const fs::path& out) const {
    fs::remove(out);
    return run_in_terminal("age -p -o " + out.string() + " " + in.string(), answers_p);
  }
  Timing age_decrypt(const fs::path& in, const fs::path& out) const {
    fs::remove(out);
    return run_in_terminal("age -d -o " + out.string() + " " + in.string(), answers_d);
  }
  Timing age_encrypt_x25519(const fs::path& in, const fs::path& out) const {
    fs::remove(out);
    return run_timed({"age", "-e", "-r", recipient, "-o", out.string(), in.string()}, empty);
  }
  Timing age_decrypt_x25519(const fs::path& in, const fs::path& out) const {
    fs::remove(out);
    return run_timed({"age", "-d", "-i", key.string(), "-o", out.string(), in.string()}, empty);
  }
};

void BM_AgeEncrypt(benchmark::State& state) {
  AgeFixture f(static_cast<std::size_t>(state.range(0)));
  Sums sums;
  for (auto _ : state) {
    ::sync();
    const Timing t = our_encrypt(f.plain, f.dir / "ours.age");
    const double s = t.total;
    sums.add_ours(t);
    ::sync();
    sums.add_age(f.age_encrypt_x25519(f.plain, f.dir / "age.age"), f.age_encrypt(f.empty, f.dir / "age-empty.age"));
    state.SetIterationTime(s);
  }
  sums.report(state, f.size, "encrypt");
}
BENCHMARK(BM_AgeEncrypt)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_AgeDecrypt(benchmark::State& state) {
  AgeFixture f(static_cast<std::size_t>(state.range(0)));
  // We open the passphrase file age wrote; age opens the same payload for its X25519 key.
  f.age_encrypt(f.plain, f.dir / "in.age");
  f.age_encrypt_x25519(f.plain, f.dir / "in-x.age");
  f.age_encrypt(f.empty, f.dir / "empty.age");
  Sums sums;
  for (auto _ : state) {
    ::sync();
    const Timing t = our_decrypt(f.dir / "in.age", f.dir / "ours.out");
    const double s = t.total;
    sums.add_ours(t);
    ::sync();
    sums.add_age(f.age_decrypt_x25519(f.dir / "in-x.age", f.dir / "age.out"),
                 f.age_decrypt(f.dir / "empty.age", f.dir / "age-empty.out"));
    state.SetIterationTime(s);
  }
  sums.report(state, f.size, "decrypt");
}
BENCHMARK(BM_AgeDecrypt)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- tar ---------------------------------------------------------------------------------------------

struct TarFixture {
  fs::path dir, src, list;
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  TarFixture() : dir(qm::bench::bench_dir("archive-tar")), src(dir / "src"), list(dir / "list") {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      // Every tenth path long enough for a long-name entry.
      std::string name = "blobs/" + std::to_string(i / 100) + "/" + (i % 10 == 0 ? std::string(120, 'l') : "") +
                         "file-" + std::to_string(i);
      const std::size_t size = 1024 + static_cast<std::size_t>(i * 6151 % 64512);
      fs::create_directories((src / name).parent_path());
      write_whole(src / name, qm::bench::random_bytes(size, static_cast<std::uint64_t>(i)));
      names.push_back(name);
      sizes.push_back(size);
      text += name + "\n";
    }
    write_whole(list, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  ~TarFixture() { fs::remove_all(dir); }
};

double our_tar_write(const TarFixture& f, const fs::path& out) {
  const auto t0 = Clock::now();
  Fd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  qm::backup::FileSink sink(qm::posix_file_system(), dst.fd);
  qm::backup::TarWriter tar(sink);
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    Fd src(::open((f.src / f.names[i]).c_str(), O_RDONLY | O_CLOEXEC));
    tar.begin_member(f.names[i], f.sizes[i]);
    qm::backup::FdSource source(src.fd);
    while (const std::size_t n = source.read(buf)) tar.write(std::span(buf).first(n));
    tar.end_member();
  }
  tar.finish();
  return seconds_since(t0);
}

// Ours: every member extracted into `out` (its folders made), as `tar -xf` does.
double our_tar_read(const fs::path& archive, const fs::path& out) {
  const auto t0 = Clock::now();
  Fd src(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  qm::backup::FdSource source(src.fd);
  qm::backup::TarReader tar(source);
  std::vector<std::uint8_t> buf(1 << 20);
  std::optional<std::string> long_name;
  while (auto header = tar.next_header()) {
    if (header->type == qm::backup::kTarTypeLongName) {
      long_name = tar.read_long_name();
      continue;
    }
    const fs::path target = out / long_name.value_or(header->name);
    long_name.reset();
    fs::create_directories(target.parent_path());
    Fd dst(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    qm::backup::FileSink sink(qm::posix_file_system(), dst.fd);
    while (const std::size_t n = tar.read_data(buf)) sink.write(std::span(buf).first(n));
  }
  tar.finish();
  return seconds_since(t0);
}

void BM_TarWrite(benchmark::State& state) {
  TarFixture f;
  double ours = 0, gnu = 0;
  for (auto _ : state) {
    const double s = our_tar_write(f, f.dir / "ours.tar");
    const auto t0 = Clock::now();
    qm::bench::run_program({"tar", "-C", f.src.string(), "--format=gnu", "-b1", "--owner=0", "--group=0",
                            "--numeric-owner", "--mode=600", "--mtime=@0", "--no-recursion", "-cf",
                            (f.dir / "gnu.tar").string(), "-T", f.list.string()});
    gnu += seconds_since(t0);
    ours += s;
    state.SetIterationTime(s);
  }
  state.counters["write_vs_tar"] = gnu / ours;
}
BENCHMARK(BM_TarWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TarRead(benchmark::State& state) {
  TarFixture f;
  our_tar_write(f, f.dir / "in.tar");
  double ours = 0, gnu = 0;
  for (auto _ : state) {
    fs::remove_all(f.dir / "ours");
    fs::remove_all(f.dir / "gnu");
    fs::create_directories(f.dir / "ours");
    fs::create_directories(f.dir / "gnu");
    const double s = our_tar_read(f.dir / "in.tar", f.dir / "ours");
    const auto t0 = Clock::now();
    qm::bench::run_program({"tar", "-C", (f.dir / "gnu").string(), "-xf", (f.dir / "in.tar").string()});
    gnu += seconds_since(t0);
    ours += s;
    state.SetIterationTime(s);
  }
  state.counters["read_vs_tar"] = gnu / ours;
}
BENCHMARK(BM_TarRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
