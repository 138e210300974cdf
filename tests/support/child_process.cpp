/*
 * Forks and execs a program with its standard streams on pipes, then lets a test exchange lines
 * with it, signal it and learn how it ended. Standard output is read on demand into out_buf_,
 * while standard error is read only inside wait(), which also reaps the child and keeps the result
 * in status_. The text of standard error is therefore empty until wait() has run. The free
 * functions prepare an isolated environment, run the program headless, and inspect or record the
 * signal state of processes.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <utility>
#include <stdexcept>

#include "core/files.h"
#include "core/unique_fd.h"
#include "desktop/holder_claim.h"
#include "support/test_paths.h"

namespace qm::shell::testing {

namespace {
// Bounds a whole read_line() call, but each single poll in wait(). The exception text in
// read_line_for spells out the 60 seconds, so the two change together.
constexpr int kSafetyLimitMs = 60'000;

// O_CLOEXEC drops the pipe ends at exec, leaving the child only its dup2 copies on 0, 1 and 2.
// Otherwise it would hold the write end of its own input and never see that input end.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}
}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::vector<int>& closed) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers lead into env_text, which must be complete by now: a later push_back could move
  // its strings. Both arrays are built before the fork, so the child need not allocate.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child begins as a desktop session's program does: the signals it handles at their default
    // action and none blocked. (This process ignores SIGPIPE, and an exec passes an ignored signal on.)
    for (const int signal_number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Runs after the dup2 calls, which would otherwise open these streams again. If execve
    // returns, it has failed, and the child leaves with 127.
    for (const int fd : closed) ::close(fd);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed here first; while this process held a write end, reading out_ or
  // err_ would never reach the end.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  // An empty status_ means the child was not reaped, so pid_ still belongs to it.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  // write may take fewer bytes than offered: if 6 of 10 go out, the next round offers 4 from
  // offset 6. With SIGPIPE ignored, a closed pipe shows up as n < 0.
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) {
      // The child has gone: say how it ended and what it wrote last, or the failure cannot be read.
      const int status = wait();
      throw std::runtime_error("write to the child failed; it ended with " + std::to_string(status) +
                               ", its standard error ending:\n" + stderr_tail());
    }
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // The -1 makes a second call harmless and keeps the destructor from closing a reused number.
  in_ = -1;
}

void ChildProcess::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  // Lines already received but not yet returned are dropped too.
  out_buf_.clear();
}

// A later wait() skips its drain loop and goes straight to waitpid.
void ChildProcess::close_stderr() {
  if (err_ >= 0) ::close(err_);
  err_ = -1;
}

// A child that has ended but was not waited for still accepts signals, so success does not show
// that it runs.
void ChildProcess::send_signal(int signal_number) {
  if (::kill(pid_, signal_number) != 0) throw std::runtime_error("kill failed");
}

std::optional<std::string> ChildProcess::read_line() { return read_line_for(kSafetyLimitMs, true); }

std::optional<std::string> ChildProcess::read_line_within(int limit_ms) { return read_line_for(limit_ms, false); }

std::optional<std::string> ChildProcess::read_line_for(int limit_ms, bool limit_is_a_failure) {
  if (out_ < 0) return std::nullopt;
  // Fixed once, so a child that trickles bytes without a line end cannot extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // One read may bring several lines: "a\nb\nc" gives "a" now and leaves "b\nc" for later calls,
    // which look here before polling.
    if (const auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    // Less than a millisecond left counts as 0. A partial line stays in out_buf_ for the next
    // call, and a limit of 0 returns only lines already buffered.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      if (limit_is_a_failure) throw std::runtime_error("the child wrote nothing for 60 seconds");
      return std::nullopt;
    }
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      // At the end, an unfinished last line is returned once; the next call finds the buffer empty
      // and returns nothing.
      if (out_buf_.empty()) return std::nullopt;
      std::string rest = std::move(out_buf_);
      out_buf_.clear();
      return rest;
    }
    out_buf_.append(buf, static_cast<std::size_t>(n));
  }
}

int ChildProcess::wait() {
  // A child can be reaped only once, so later calls answer from status_.
  if (!status_) {
    // Drain the standard error so that a chatty child cannot block on a full pipe.
    char buf[4096];
    while (err_ >= 0) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, kSafetyLimitMs) <= 0) break;
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      stderr_.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // SIGKILL (9) gives 137, just as an exit with code 137 does; ended_by_signal_ tells them
    // apart.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ended_by_signal_ = WIFSIGNALED(status);
  }
  return *status_;
}

std::string ChildProcess::stderr_tail() const {
  constexpr std::size_t kTail = 4000;
  // With 5000 bytes, the text from offset 1000 on is returned, which may begin mid-line.
  return stderr_.size() <= kTail ? stderr_ : stderr_.substr(stderr_.size() - kTail);
}

std::map<std::string, std::string> isolated_environment(const std::filesystem::path& root) {
  // The runtime folder as a login makes it: the user's own, closed to others.
  const auto runtime = root / "run";
  std::filesystem::create_directories(runtime);
  // Replaces the mode outright, so the umask has no say. The other folders are only named below,
  // not created.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return {{"XDG_DATA_HOME", (root / "data").string()},   {"XDG_STATE_HOME", (root / "state").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()}, {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_RUNTIME_DIR", runtime.string()},         {"HOME", root.string()},
          {"PATH", "/usr/bin:/bin"}};
}

Ended run_headless_to_the_end(const std::map<std::string, std::string>& env,
                              const std::vector<std::string>& arguments) {
  std::vector<std::string> args{"--headless"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  ChildProcess run(QM_EXECUTABLE_PATH, args, env);
  run.close_stdin();
  // Must come before stderr_text(), which wait() fills.
  const int code = run.wait();
  return {code, run.stderr_text()};
}

std::filesystem::path program_log_file(const std::filesystem::path& root) {
  // "state" repeats the folder that isolated_environment gives as XDG_STATE_HOME.
  return root / "state" / "com.quiremark.app" / "logs" / "quiremark.log";
}

std::string signal_state_faults(const std::string& status_text) {
  std::smatch blocked, ignored;
  if (!std::regex_search(status_text, blocked, std::regex(R"(SigBlk:\s*([0-9a-f]+))")) ||
      !std::regex_search(status_text, ignored, std::regex(R"(SigIgn:\s*([0-9a-f]+))"))) {
    return "no signal state in: " + status_text;
  }
  std::string faults;
  if (std::stoull(blocked[1].str(), nullptr, 16) != 0) faults += "blocked: " + blocked[1].str() + "\n";
  const unsigned long long ignored_mask = std::stoull(ignored[1].str(), nullptr, 16);
  for (const auto& [signal_number, name] : {std::pair{SIGPIPE, "SIGPIPE"}, std::pair{SIGTERM, "SIGTERM"},
                                            std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    // Signal n is bit n - 1: SIGPIPE (13) is bit 12, so a mask of 1000 hex reports it as ignored.
    if ((ignored_mask & (1ull << (signal_number - 1))) != 0) faults += std::string("ignored: ") + name + "\n";
  }
  return faults;
}

bool signal_pending(pid_t pid, int signal_number) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  // ShdPnd holds signals sent to the process as a whole; those aimed at one thread are listed
  // under SigPnd.
  if (!std::regex_search(status, m, std::regex(R"(ShdPnd:\s*([0-9a-f]+))"))) return false;
  return (std::stoull(m[1].str(), nullptr, 16) & (1ull << (signal_number - 1))) != 0;
}

std::optional<desktop::LockHolder> named_holder(const std::filesystem::path& data) {
  const UniqueFd folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  desktop::ClaimRead read = desktop::read_claim(folder.get(), std::string(desktop::kHolderClaimName));
  if (read.kind != desktop::ClaimRead::Kind::Record) return std::nullopt;
  return std::move(read.holder);
}

// The waitpid reaps the child; as a zombie it would keep its number and still be found by kill.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The state goes to a ".part" file that is then renamed, so a reader never finds half of it. The
// argument is appended afterwards, so its line also shows that the state is in place.
std::string signal_state_recorder(const std::filesystem::path& state_file,
                                  const std::filesystem::path& arguments_file) {
  const std::string state = state_file.string();
  return "#!/usr/bin/perl\n"
         "open(my $status, '<', '/proc/self/status') or die;\n"
         "my @state = grep(/^Sig(Blk|Ign):/, <$status>);\n"
         "open(my $out, '>', '" + state + ".part') or die;\n"
         "print $out @state;\n"
         "close($out);\n"
         "rename('" + state + ".part', '" + state + "') or die;\n"
         "open(my $arguments, '>>', '" + arguments_file.string() + "') or die;\n"
         "print $arguments \"$ARGV[0]\\n\";\n"
         "close($arguments);\n";
}

void write_program(const std::filesystem::path& path, const std::string& text) {
  {
    // The inner scope closes the file before anyone runs it; Linux refuses to exec a file still
    // open for writing.
    std::ofstream script(path);
    script << text;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace qm::shell::testing
