#include "shell/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/system_error_text.h"
#include "shell/process_signals.h"

extern char** environ;

namespace qm::shell {
namespace {

class XdgOpener final : public Opener {
 public:
  std::optional<std::string> open(const std::string& target) override {
    if (target.empty() || target.front() == '-') return fmt::format("refusing to open {}", target);
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    // The handler begins with the signals as a program started from the desktop has them, not with the
    // mask and the ignored SIGPIPE of this process.
    posix_spawnattr_t attributes;
    int rc = ::posix_spawnattr_init(&attributes);
    if (rc == 0) {
      rc = child_signal_state(attributes);
      if (rc == 0) rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
      ::posix_spawnattr_destroy(&attributes);
    }
    if (rc != 0) return fmt::format("xdg-open could not be started: {}", system_error_message(rc));
    // The handler may run for as long as it likes; only its exit status is collected.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<Opener> xdg_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace qm::shell
