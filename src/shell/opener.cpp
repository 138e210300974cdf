#include "shell/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/system_error_text.h"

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
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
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
