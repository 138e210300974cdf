/*
 * Records image writes under one mutex, or answers them with the scripted reason and keeps
 * nothing; nullopt means success.
 */
#include "support/scripted_clipboard.h"

namespace qm::shell {

std::optional<std::string> ScriptedClipboard::write_image(std::uint32_t width, std::uint32_t height,
                                                          std::span<const std::uint8_t> rgba) {
  std::lock_guard lock(mu_);
  if (failure_) return failure_;
  // The span only views the caller's pixels, so they are copied for images() to return later.
  images_.push_back(Image{width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end())});
  return std::nullopt;
}

void ScriptedClipboard::fail_writes(std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  failure_ = std::move(reason);
}

std::vector<ScriptedClipboard::Image> ScriptedClipboard::images() const {
  std::lock_guard lock(mu_);
  return images_;
}

}  // namespace qm::shell
