// The restore review's staged program candidates: each a folder ".candidates/.restore-<token>" of the
// plugins directory, a name that no candidate of the plugin manager takes (theirs are a bare UUID, or
// ".staging-" and one while written), so that the two are told apart and the plugin manager's commands
// that name a candidate by its token (commit, discard, a durable update) never reach a restore's. The
// plugin scheme serves such a candidate under "__candidate/<token>/" only while a hold of this run has its
// token: a restore stage takes the hold before it makes the folder and lets go once it removed it, so a
// folder that an earlier run left behind (one ended by a kill) is never served, and the start-up recovery
// removes it.
//
// The holds are one table of the process behind a lock; everything here is safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qm::plugins {

inline constexpr std::string_view kRestoreCandidatePrefix = ".restore-";

// "<plugins>/.candidates/.restore-<token>".
std::filesystem::path restore_candidate_dir(const std::filesystem::path& plugins_dir, std::string_view token);

// While it lives, the plugin scheme serves the restore candidate of its token. Move-only; an empty hold
// (default or moved from) holds nothing.
class RestoreCandidateHold {
 public:
  RestoreCandidateHold() = default;
  explicit RestoreCandidateHold(std::string token);
  RestoreCandidateHold(RestoreCandidateHold&& other) noexcept : token_(std::exchange(other.token_, {})) {}
  RestoreCandidateHold& operator=(RestoreCandidateHold&& other) noexcept;
  RestoreCandidateHold(const RestoreCandidateHold&) = delete;
  RestoreCandidateHold& operator=(const RestoreCandidateHold&) = delete;
  ~RestoreCandidateHold() { release(); }

  const std::string& token() const { return token_; }

 private:
  void release() noexcept;

  std::string token_;
};

// Whether a hold of this run has `token` (compared exactly).
bool is_restore_candidate_held(std::string_view token);

// Removes every restore candidate folder of `plugins_dir` whose token no hold of this run has: what
// earlier runs left. Other entries of ".candidates" stay, and nothing is removed through a link in
// place of "plugins" or ".candidates" (sweep_candidate_entries). Failures are logged and skipped.
void remove_unheld_restore_candidates(const std::filesystem::path& plugins_dir);

}  // namespace qm::plugins
