#include "context/window_icon.h"

#include <array>

namespace qm::context {
namespace {

constexpr std::uint32_t kSide = 32;

// An open book on a transparent ground: two pages of the window's paper colour with a dark binding and
// outline, drawn once when the program is compiled.
constexpr std::array<std::uint8_t, kSide * kSide * 4> draw_icon() {
  std::array<std::uint8_t, kSide * kSide * 4> px{};
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      std::uint8_t r = 0, g = 0, b = 0, a = 0;
      const bool inside = x >= 3 && x <= 28 && y >= 6 && y <= 26;
      if (inside) {
        const bool edge = x == 3 || x == 28 || y == 6 || y == 26;
        const bool spine = x == 15 || x == 16;
        const bool line = !edge && !spine && y >= 10 && y <= 22 && y % 3 == 1 && (x % 13) > 1;
        if (edge || spine) {
          r = 0x3b, g = 0x2f, b = 0x24;
        } else if (line) {
          r = 0x9c, g = 0x8b, b = 0x74;
        } else {
          r = 0xf5, g = 0xf1, b = 0xe8;
        }
        a = 0xff;
      }
      const std::uint32_t i = (y * kSide + x) * 4;
      px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
    }
  }
  return px;
}

constexpr auto kPixels = draw_icon();
static_assert(kPixels.size() == 4096);

}  // namespace

DefaultWindowIcon default_window_icon() noexcept { return {kPixels, kSide, kSide}; }

}  // namespace qm::context
