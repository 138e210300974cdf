// ImageResource: an image the shell holds for the page in its resource table — its size and its pixels
// as RGBA bytes, row by row from the top. Immutable once made; shared between the table and the commands
// that read it, from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "shell/plugins/resource_table.h"

namespace qm::shell {

class ImageResource final : public Resource {
 public:
  ImageResource(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)
      : rgba(std::move(rgba)), width(width), height(height) {}

  const std::vector<std::uint8_t> rgba;
  const std::uint32_t width;
  const std::uint32_t height;
};

}  // namespace qm::shell
