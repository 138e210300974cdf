#include "shell/process_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/log.h"
#include "shell/app.h"
#include "shell/exit_coordination.h"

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

}  // namespace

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

void reset_signals_before_exec() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

ExitSignals::ExitSignals() {
  if (g_exit_signals_live.exchange(true)) throw std::logic_error("an ExitSignals lives already");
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
  ::close(fd_);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  g_exit_signals_live.store(false);
}

std::vector<int> ExitSignals::take() {
  std::vector<int> out;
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
