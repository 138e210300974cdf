// ScriptedOpener: the test double of Opener. It keeps every target it is handed, in order, and can be
// made to refuse them with a reason of the test's choosing (a refused target is kept too, as the real
// opener was asked). Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/opener.h"

namespace qm::shell {

class ScriptedOpener final : public Opener {
 public:
  std::optional<std::string> open(const std::string& target) override;

  // From now on every open answers `reason`; nullopt lets opens succeed again.
  void fail_opens(std::optional<std::string> reason);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  std::vector<std::string> opened_;
};

}  // namespace qm::shell
