// ScriptedClipboard: the test double of Clipboard. It keeps the images written to it (their size and a
// copy of their pixels) and can be made to refuse writes with a reason of the test's choosing. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "shell/clipboard.h"

namespace qm::shell {

class ScriptedClipboard final : public Clipboard {
 public:
  struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
  };

  std::optional<std::string> write_image(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgba) override;

  // From now on every write fails with `reason` (and is not kept); nullopt lets writes succeed again.
  void fail_writes(std::optional<std::string> reason);
  std::vector<Image> images() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> failure_;
  std::vector<Image> images_;
};

}  // namespace qm::shell
