// DefaultWindowIcon: the icon the shell gives its windows when nothing else names one, 32 × 32 pixels
// of RGBA. The pixels are a constant of the program; the icon refers to them and copies nothing. Any
// thread may read it.
#pragma once

#include <cstdint>
#include <span>

namespace qm::context {

struct DefaultWindowIcon {
  std::span<const std::uint8_t> rgba;  // width × height × 4 bytes, row by row from the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

DefaultWindowIcon default_window_icon() noexcept;

}  // namespace qm::context
