#include "plugins/restore_candidates.h"

#include <mutex>
#include <set>

#include "core/command_error.h"
#include "core/file_system.h"
#include "core/log.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_tree_files.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRestoreCandidateSweepTarget = "quire_mark_desktop_lib::plugins";

struct HeldTokens {
  std::mutex lock;
  std::multiset<std::string, std::less<>> tokens;
};

HeldTokens& held_tokens() {
  static HeldTokens held;
  return held;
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
    release();
    token_ = std::exchange(other.token_, {});
  }
  return *this;
}

void RestoreCandidateHold::release() noexcept {
  if (token_.empty()) return;
  HeldTokens& held = held_tokens();
  const std::lock_guard guard(held.lock);
  if (const auto it = held.tokens.find(token_); it != held.tokens.end()) held.tokens.erase(it);
  token_.clear();
}

bool is_restore_candidate_held(std::string_view token) {
  HeldTokens& held = held_tokens();
  const std::lock_guard guard(held.lock);
  return held.tokens.contains(token);
}

void remove_unheld_restore_candidates(const fs::path& plugins_dir) {
  const fs::path candidates = plugins_dir / kCandidatesDirName;
  std::error_code ec;
  fs::directory_iterator it(candidates, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      log::warn(kRestoreCandidateSweepTarget, "restore program stage sweep deferred: {}", io_error_text(ec));
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kRestoreCandidatePrefix) ||
        is_restore_candidate_held(std::string_view(name).substr(kRestoreCandidatePrefix.size())))
      continue;
    if (const std::error_code rm = remove_tree_through(posix_file_system(), it->path()))
      log::warn(kRestoreCandidateSweepTarget, "restore program stage {} not removed: {}", name, io_error_text(rm));
  }
  if (ec) log::warn(kRestoreCandidateSweepTarget, "restore program stage sweep deferred: {}", io_error_text(ec));
}

}  // namespace qm::plugins
