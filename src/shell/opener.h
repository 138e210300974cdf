// Opener: hands a URL or a file path to the desktop's default handler for it. The real one starts
// `xdg-open` with the target as its one argument through posix_spawnp (found on PATH, no shell, no other
// argument), does not wait for the handler and reaps the child on a thread of its own. Callers check
// what they hand over (opener_plugin.h); a target that begins with "-" is refused here so that it can
// never be read as an option. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qm::shell {

class Opener {
 public:
  virtual ~Opener() = default;
  // Nothing on success, else the reason ("xdg-open could not be started: …").
  virtual std::optional<std::string> open(const std::string& target) = 0;
};

std::shared_ptr<Opener> xdg_opener();

}  // namespace qm::shell
