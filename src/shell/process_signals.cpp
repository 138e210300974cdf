#include "shell/process_signals.h"

#include <fcntl.h>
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

// The ends of the process's signal pipe: read by the host's loop, written by the handler. Both are
// non-blocking, so that the handler never waits and take() never blocks.
struct SignalPipe {
  int read_fd;
  int write_fd;
};

// The handler reads the write end from here: a lock-free atomic is safe to read in a signal handler.
std::atomic<int> g_signal_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_exit_signals_live{false};

// Made on first use and never closed (see the header).
const SignalPipe& signal_pipe() {
  static const SignalPipe pipe = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::system_category(), "the signal pipe cannot be made");
    }
    g_signal_write_fd.store(fds[1]);
    return SignalPipe{fds[0], fds[1]};
  }();
  return pipe;
}

void on_exit_signal(int signal_number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  // A full pipe drops the signal: thousands of others are waiting to be delivered already.
  [[maybe_unused]] const ssize_t n = ::write(g_signal_write_fd.load(), &byte, 1);
  errno = saved;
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

ExitSignals::ExitSignals() {
  if (g_exit_signals_live.exchange(true)) throw std::logic_error("an ExitSignals lives already");
  std::size_t installed = 0;
  try {
    signal_pipe();
    take();  // what an earlier one caught and never delivered is not this one's to deliver
    struct sigaction action {};
    action.sa_handler = &on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (; installed < kExitSignals.size(); ++installed) {
      if (::sigaction(kExitSignals[installed], &action, &replaced_[installed]) != 0) {
        throw std::system_error(errno, std::system_category(), "the exit signals' handler cannot be installed");
      }
    }
  } catch (...) {
    while (installed > 0) {
      --installed;
      ::sigaction(kExitSignals[installed], &replaced_[installed], nullptr);
    }
    g_exit_signals_live.store(false);
    throw;
  }
}

ExitSignals::~ExitSignals() {
  for (std::size_t i = 0; i < kExitSignals.size(); ++i) ::sigaction(kExitSignals[i], &replaced_[i], nullptr);
  g_exit_signals_live.store(false);
}

int ExitSignals::fd() const { return signal_pipe().read_fd; }

std::vector<int> ExitSignals::take() {
  std::vector<int> out;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = ::read(signal_pipe().read_fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;  // EAGAIN: nothing more waits
    out.insert(out.end(), bytes, bytes + n);
  }
}

void ExitSignals::deliver(App& app) {
  for (const int signal_number : take()) {
    const std::string_view name = exit_signal_name(signal_number);
    const auto* coordination = app.try_state<ExitCoordination>();
    const bool held = coordination != nullptr && coordination->coordinating.load() && !coordination->confirmed.load();
    if (earlier_exit_asked_ && held) {
      const int code = 128 + signal_number;
      log::warn(log::kRootTarget, "{} received while the exit waits for the page: exiting at once with code {}", name,
                code);
      app.request_exit(code);
    } else {
      log::info(log::kRootTarget, "{} received: asking the application to exit", name);
      earlier_exit_asked_ = true;
      app.request_exit(std::nullopt);
    }
  }
}

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = &on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace qm::shell
