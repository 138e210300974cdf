/*
 * Keeps one process-wide set of the restore tokens in use. A hold enters its token on construction
 * and takes it out on release, and both the lookup and the sweep of leftover folders consult the
 * set under its lock.
 */
#include "plugins/restore_candidates.h"

#include <mutex>
#include <set>

#include "plugins/plugin_ids.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {

struct HeldTokens {
  std::mutex lock;
  // The set does not count holds, so a token must belong to one hold at a time: the first release
  // drops it.
  std::set<std::string, std::less<>> tokens;
};

HeldTokens& held_tokens() {
  static HeldTokens* held = new HeldTokens;  // never destroyed: pool threads use it until the process ends
  return *held;
}

}  // namespace

fs::path restore_candidate_dir(const fs::path& plugins_dir, std::string_view token) {
  return plugins_dir / kCandidatesDirName / (std::string(kRestoreCandidatePrefix) + std::string(token));
}

RestoreCandidateHold::RestoreCandidateHold(std::string token) : token_(std::move(token)) {
  HeldTokens& held = held_tokens();
  const std::lock_guard guard(held.lock);
  held.tokens.insert(token_);
}

RestoreCandidateHold& RestoreCandidateHold::operator=(RestoreCandidateHold&& other) noexcept {
  if (this != &other) {
    // The old token leaves the set first; the incoming one stays registered throughout, so its
    // folder never counts as unheld during the move.
    release();
    token_ = std::exchange(other.token_, {});
  }
  return *this;
}

void RestoreCandidateHold::release() noexcept {
  // An empty token marks a hold that was moved from or already released.
  if (token_.empty()) return;
  HeldTokens& held = held_tokens();
  const std::lock_guard guard(held.lock);
  held.tokens.erase(token_);
  token_.clear();
}

bool is_restore_candidate_held(std::string_view token) {
  HeldTokens& held = held_tokens();
  const std::lock_guard guard(held.lock);
  return held.tokens.contains(token);
}

void remove_unheld_restore_candidates(const fs::path& plugins_dir) {
  sweep_candidate_entries(plugins_dir, "restore program stage", [](std::string_view name, const struct stat&) {
    // The set stores bare tokens, so ".restore-abc" is looked up as "abc".
    return name.starts_with(kRestoreCandidatePrefix) &&
           !is_restore_candidate_held(name.substr(kRestoreCandidatePrefix.size()));
  });
}

}  // namespace qm::plugins
