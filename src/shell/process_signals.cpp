#include "shell/process_signals.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/process_stat.h"
#include "shell/app.h"
#include "shell/exit_coordination.h"
#include "shell/last_words.h"

namespace qm::shell {

namespace {

std::atomic<bool> g_exit_signals_live{false};

bool signal_ignored(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The exit signals this process reads: those not ignored. Nothing in the program changes their actions,
// so what is ignored now was ignored when it started.
sigset_t read_exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kExitSignals) {
    if (!signal_ignored(s)) sigaddset(&set, s);
  }
  return set;
}

void on_broken_pipe(int) {}

// ---- the watch ----------------------------------------------------------------------------------------

// The signals the watch took and the loop has not yet: readable on `wake_fd` (an eventfd) while any
// waits. The watch reads them from `signal_fd` under the lock, and only while no exec is under way
// (`left_to_exec`): a signal either is taken here, and counted in `first_taken`, or stays pending for the
// program the exec starts. The lock is held only to move the list and look at those two; the watch never
// waits on anything else but the end of an exec that failed.
struct Watch {
  std::mutex mu;
  std::condition_variable exec_failed;
  std::vector<int> waiting;
  std::optional<int> first_taken;
  bool left_to_exec = false;
  int wake_fd = -1;
  int signal_fd = -1;
  sigset_t set{};
};
std::atomic<Watch*> g_watch{nullptr};

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// SIGKILL to WebKit's processes among this process's descendants (its web and network processes, and
// the sandbox's helpers where WebKit starts them under one), found through /proc: they block the exit
// signals as this process does, and would otherwise run on after it.
void kill_web_processes() {
  struct Entry {
    pid_t pid;
    pid_t parent;
    std::string name;
  };
  std::vector<Entry> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const auto pid = static_cast<pid_t>(std::atoi(e->d_name));
      int error = 0;
      if (auto stat = read_process_stat(pid, error)) all.push_back(Entry{pid, stat->parent, std::move(stat->name)});
    }
    ::closedir(proc);
  }
  // Only WebKit's own are walked into: a program the desktop's opener started is a descendant too, and
  // its processes (a browser's own web processes among them) are not ours to end.
  std::vector<pid_t> ours{::getpid()};
  for (std::size_t i = 0; i < ours.size(); ++i) {
    for (const Entry& e : all) {
      if (e.parent != ours[i] || !starts_with_any(e.name, {"WebKit", "bwrap", "xdg-dbus-proxy"})) continue;
      ours.push_back(e.pid);
      ::kill(e.pid, SIGKILL);
    }
  }
}

[[noreturn]] void end_process(int code, std::string message) {
  // Only tried: the main thread may hold the log's lock for good.
  log::try_write(log::Level::Warn, log::kRootTarget, std::move(message));
  kill_web_processes();
  say_last_words();
  ::_exit(code);
}

// The exit signals pending for the process, read from the watch's signalfd (they came together: the kernel
// hands them out by number, not in the order they came, so none of them came after another). Under the
// watch's lock.
std::vector<int> read_pending(const Watch& watch) {
  std::vector<int> out;
  signalfd_siginfo info[8];
  for (;;) {
    const ssize_t n = ::read(watch.signal_fd, info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;  // EAGAIN: nothing more waits
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof info[0]; ++i) {
      out.push_back(static_cast<int>(info[i].ssi_signo));
    }
  }
}

// The signal that names an arrival: its first that is not SIGHUP. A logout's SIGHUP follows its SIGTERM:
// it names no ending and hurries nothing.
std::optional<int> named_signal(const std::vector<int>& together) {
  const auto named = std::find_if(together.begin(), together.end(), [](int s) { return s != SIGHUP; });
  if (named == together.end()) return std::nullopt;
  return *named;
}

void run_watch(Watch& watch) {
  using Clock = std::chrono::steady_clock;
  std::optional<int> first;
  int code = 0;
  Clock::time_point deadline{};
  std::string why;
  for (;;) {
    int timeout_ms = -1;
    if (first) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) end_process(code, why);
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd readable{watch.signal_fd, POLLIN, 0};
    if (::poll(&readable, 1, timeout_ms) <= 0) continue;  // EINTR, or the wait's end: the deadline is looked at again
    std::optional<int> named;
    const bool first_arrival = !first;
    bool loop_took_earlier = false;
    {
      std::unique_lock lock(watch.mu);
      watch.exec_failed.wait(lock, [&] { return !watch.left_to_exec; });
      const std::vector<int> together = read_pending(watch);
      if (together.empty()) continue;
      named = named_signal(together);
      loop_took_earlier = watch.waiting.empty();
      watch.waiting.insert(watch.waiting.end(), together.begin(), together.end());
      if (first_arrival) watch.first_taken = first = named.value_or(together.front());
      const std::uint64_t one = 1;
      (void)!::write(watch.wake_fd, &one, sizeof one);
    }
    if (first_arrival) {
      code = 128 + *first;
      deadline = Clock::now() + kExitSignalGrace;
      why = fmt::format("the program still runs {} s after {}: ending it with code {}",
                        std::chrono::duration_cast<std::chrono::seconds>(kExitSignalGrace).count(),
                        exit_signal_name(*first), code);
      continue;
    }
    if (!named) continue;
    code = 128 + *named;
    why = fmt::format("{} received again and the program has not ended: ending it with code {}",
                      exit_signal_name(*named), code);
    // A loop that took the earlier signals takes this one too and ends the run at once itself, its exit
    // steps done; one that has not taken them does not run.
    if (!loop_took_earlier) end_process(code, why);
    deadline = std::min(deadline, Clock::now() + kHurriedExitGrace);
  }
}

}  // namespace

void watch_exit_signals() {
  if (g_watch.load() != nullptr) return;
  auto* watch = new Watch;  // never destroyed: the thread takes signals until the process ends
  watch->set = read_exit_signals();
  watch->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  watch->signal_fd = ::signalfd(-1, &watch->set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (watch->wake_fd < 0 || watch->signal_fd < 0) {
    const int error = errno;
    for (const int fd : {watch->wake_fd, watch->signal_fd}) {
      if (fd >= 0) ::close(fd);
    }
    delete watch;
    throw std::system_error(error, std::system_category(), "the exit signals' watch cannot be made");
  }
  std::thread([watch] { run_watch(*watch); }).detach();
  g_watch.store(watch);
}

std::string_view exit_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "an exit signal";
  }
}

void hold_exit_signals() {
  const sigset_t set = read_exit_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = &on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

int child_signal_state(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigemptyset(&none);
  // An exec resets a caught signal to its default action by itself, and an ignored exit signal stays
  // ignored: only SIGPIPE, which GLib may have set ignored, needs setting.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (const int rc = ::posix_spawnattr_setsigmask(&attributes, &none); rc != 0) return rc;
  if (const int rc = ::posix_spawnattr_setsigdefault(&attributes, &defaults); rc != 0) return rc;
  return ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::optional<int> leave_exit_signals_to_exec() {
  Watch* watch = g_watch.load();
  if (watch == nullptr) return std::nullopt;
  std::lock_guard lock(watch->mu);
  if (watch->first_taken) return watch->first_taken;
  watch->left_to_exec = true;
  return std::nullopt;
}

void take_exit_signals_again() {
  Watch* watch = g_watch.load();
  if (watch == nullptr) return;
  {
    std::lock_guard lock(watch->mu);
    watch->left_to_exec = false;
  }
  watch->exec_failed.notify_all();
}

sigset_t prepare_signals_for_exec() {
  // A caught signal takes its default action in the program an exec starts; the default action here and
  // now would let a write of another thread to a reader that has gone end this run before its exec.
  ignore_broken_pipes();
  const sigset_t exit_signals = read_exit_signals();
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &exit_signals, &previous);
  return previous;
}

ExitSignals::ExitSignals() {
  if (g_exit_signals_live.exchange(true)) throw std::logic_error("an ExitSignals lives already");
  if (Watch* watch = g_watch.load()) {
    watch_ = watch;
    fd_ = watch->wake_fd;
    return;
  }
  const sigset_t taken = read_exit_signals();
  ::pthread_sigmask(SIG_BLOCK, &taken, &previous_mask_);
  fd_ = ::signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    g_exit_signals_live.store(false);
    throw std::system_error(error, std::system_category(), "the exit signals' descriptor cannot be made");
  }
}

ExitSignals::~ExitSignals() {
  // Read before the mask comes back, so that a signal that came and was not delivered does not take its
  // earlier action then.
  take();
  if (watch_ == nullptr) {
    ::close(fd_);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
  g_exit_signals_live.store(false);
}

std::vector<int> ExitSignals::take() {
  std::vector<int> out;
  if (auto* watch = static_cast<Watch*>(watch_)) {
    std::lock_guard lock(watch->mu);
    out.swap(watch->waiting);
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    return out;
  }
  signalfd_siginfo info[8];
  for (;;) {
    const ssize_t n = ::read(fd_, info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;  // EAGAIN: nothing more waits
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof info[0]; ++i) {
      out.push_back(static_cast<int>(info[i].ssi_signo));
    }
  }
}

namespace {
bool exit_held(App& app) {
  const auto* coordination = app.try_state<ExitCoordination>();
  return coordination != nullptr && coordination->coordinating.load() && !coordination->confirmed.load();
}
}  // namespace

void ExitSignals::deliver(App& app, bool nobody_to_ask) {
  const std::vector<int> taken = take();
  // Signals taken together all came before the first of them was handed on, so none of them came while
  // an exit another of them asked for was held (the kernel hands them out by number, not in the order
  // they came: a logout's SIGTERM and SIGHUP come out SIGHUP first).
  const bool signal_held_it = earlier_exit_asked_ && exit_held(app);
  for (const int signal_number : taken) {
    const std::string_view name = exit_signal_name(signal_number);
    if (signal_held_it && signal_number != SIGHUP) {
      const int code = 128 + signal_number;
      log::warn(log::kRootTarget, "{} received while the exit waits for the page: exiting at once with code {}", name,
                code);
      app.request_exit(code);
    } else if (nobody_to_ask) {
      log::info(log::kRootTarget, "{} received with nobody left to ask: exiting at once", name);
      earlier_exit_asked_ = true;
      app.request_exit(0);
    } else if (signal_held_it) {
      // logind's session scopes send SIGHUP right after a logout's SIGTERM: the page still confirms.
      log::info(log::kRootTarget, "{} received while the exit waits for the page: the exit stays held", name);
    } else {
      log::info(log::kRootTarget, "{} received: asking the application to exit", name);
      earlier_exit_asked_ = true;
      app.request_exit(std::nullopt);
    }
  }
}

void ExitSignals::peer_gone(App& app) {
  if (!earlier_exit_asked_ || !exit_held(app)) return;
  log::info(log::kRootTarget, "the peer is gone while the exit a signal asked for waits for the page: exiting at once");
  app.request_exit(0);
}

}  // namespace qm::shell
