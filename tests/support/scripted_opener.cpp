/*
 * Appends each target and answers the scripted reason in one locked step, so opened() lists calls
 * in the order they took the mutex.
 */
#include "support/scripted_opener.h"

namespace qm::shell {

std::optional<std::string> ScriptedOpener::open(const std::string& target) {
  std::lock_guard lock(mu_);
  opened_.push_back(target);
  return failure_;
}

void ScriptedOpener::fail_opens(std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  failure_ = std::move(reason);
}

std::vector<std::string> ScriptedOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace qm::shell
