#include "backup/backup_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "backup/age_reader.h"
#include "backup/age_writer.h"
#include "backup/bounded_source_reader.h"
#include "core/sha256.h"
#include "support/test_paths.h"

extern char** environ;

namespace qm::backup::testing {

std::size_t MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min({out.size(), data_.size() - at_, piece_});
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
  at_ += n;
  return n;
}

AeadKey fake_scrypt(std::string_view passphrase, std::span<const std::uint8_t> salt, int work_factor) {
  Sha256 h;
  h.update(passphrase).update(salt).update(std::to_string(work_factor));
  return h.finish();
}

ScryptFunction counting(int& calls, ScryptFunction inner) {
  return [&calls, inner](std::string_view p, std::span<const std::uint8_t> s, int f) {
    ++calls;
    return inner(p, s, f);
  };
}

Bytes age_encrypt(std::span<const std::uint8_t> plain, std::string_view passphrase, int work_factor,
                  const ScryptFunction& scrypt) {
  VectorSink sink;
  AgeEncryptor enc(sink, passphrase, {work_factor, scrypt});
  enc.write(plain);
  enc.finish();
  return std::move(sink.data);
}

Bytes age_decrypt(std::span<const std::uint8_t> file, std::string_view passphrase, const ScryptFunction& scrypt) {
  MemorySource memory(file);
  BoundedSourceReader source(memory, kAgeHeaderLimit);
  AgeDecryptor dec(source, passphrase, scrypt);
  Bytes out;
  std::vector<std::uint8_t> buf(100000);
  while (const std::size_t n = dec.read(buf)) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

Bytes pattern_bytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// What a peer's output ends with when it was killed at kPeerTimeLimitMs: without a word on age's
// terminal for that long, or not ended by then for the others.
constexpr std::string_view kTimedOut = "\n[timed out]";
constexpr int kPeerTimeLimitMs = 120'000;


std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits for the child and answers its exit code with what it printed.
PeerRun reap(pid_t pid, std::string output) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {exit_code_of(status), std::move(output)};
}

}  // namespace

PeerRun run_age(const std::vector<std::string>& args, std::string_view passphrase) {
  std::vector<std::string> full{"age"};
  full.insert(full.end(), args.begin(), args.end());
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    termios t{};
    if (tcgetattr(0, &t) == 0) {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(0, TCSANOW, &t);
    }
    auto argv = argv_of(full);
    execvp("age", argv.data());
    _exit(127);
  }
  std::string output;
  std::size_t answered = 0;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, kPeerTimeLimitMs);
    if (ready == 0) {
      kill(pid, SIGKILL);
      output += kTimedOut;
      break;
    }
    const ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has closed the terminal
    output.append(buf, static_cast<std::size_t>(n));
    const std::size_t prompts = count_of(output, "Enter passphrase") + count_of(output, "Confirm passphrase");
    for (; answered < prompts; ++answered) {
      std::string line(passphrase);
      line += '\n';
      if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
  }
  close(master);
  return reap(pid, std::move(output));
}

namespace {

// Runs `args` (looked up on PATH) with `envp`, in `cwd` and with its output sent to `stdout_path`
// where given, and answers its exit code with what it wrote to its standard error. A program that has
// not ended after `limit_ms` (when not negative) is killed, and its output ends with kTimedOut.
PeerRun spawn_collecting_stderr(std::vector<std::string> args, char* const* envp, const std::filesystem::path& cwd,
                                const std::filesystem::path& stdout_path, int limit_ms = -1) {
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (!stdout_path.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  auto argv = argv_of(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(err_pipe[1]);
  std::string output;
  if (rc == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[4096];
    for (;;) {
      if (limit_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{err_pipe[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          kill(pid, SIGKILL);
          output += kTimedOut;
          break;
        }
      }
      const ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(err_pipe[0]);
  if (rc != 0) return {127, args[0] + " could not be started"};
  return reap(pid, std::move(output));
}

}  // namespace

PeerRun run_npm_peer(const std::vector<std::string>& args, std::string_view passphrase) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("AGE_PEER_PASSPHRASE=")) env.emplace_back(*e);
  env.push_back("AGE_PEER_PASSPHRASE=" + std::string(passphrase));
  std::vector<std::string> full{"node", std::string(QM_TEST_SOURCE_DIR) + "/backup/age_peer/age_peer.mjs"};
  full.insert(full.end(), args.begin(), args.end());
  auto envp = argv_of(env);
  // node has been seen, rarely and only on a loaded machine, to sit idle in its event loop for good without
  // an answer (the same file decrypted at once when run again). A run that has not ended within two
  // minutes is killed and run once more; a second such run fails the test with its output.
  PeerRun run = spawn_collecting_stderr(full, envp.data(), {}, {}, kPeerTimeLimitMs);
  if (run.output.ends_with(kTimedOut)) run = spawn_collecting_stderr(full, envp.data(), {}, {}, kPeerTimeLimitMs);
  return run;
}

PeerRun run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                    const std::filesystem::path& stdout_path) {
  return spawn_collecting_stderr(args, environ, cwd, stdout_path);
}

}  // namespace qm::backup::testing
