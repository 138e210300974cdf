// Clipboard: the system clipboard as the shell's hosts offer it. The window host writes images to the
// desktop's clipboard; a host without one (the headless host) refuses every write with a reason, and
// ScriptedClipboard (tests/support/scripted_clipboard.h) is the test double. Writes may come from any thread (the
// blocking pool): a host carries them out on its main thread and waits for the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qm::shell {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts an image of width × height 8-bit RGBA pixels (rows without padding) on the clipboard, replacing
  // what it held. Nothing on success, else the reason.
  virtual std::optional<std::string> write_image(std::uint32_t width, std::uint32_t height,
                                                 std::span<const std::uint8_t> rgba) = 0;
};

// The clipboard of a host that has none: every write answers "this host has no clipboard".
Clipboard& no_clipboard();

}  // namespace qm::shell
