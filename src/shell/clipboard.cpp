#include "shell/clipboard.h"

#include "shell/host.h"

namespace qm::shell {

namespace {

class NoClipboard final : public Clipboard {
 public:
  std::optional<std::string> write_image(std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) override {
    return "this host has no clipboard";
  }
};

}  // namespace

Clipboard& no_clipboard() {
  static NoClipboard clipboard;
  return clipboard;
}

Clipboard& Host::clipboard() { return no_clipboard(); }

}  // namespace qm::shell
