// ImageResource: an image the shell holds for the page in its resource table — its size and its pixels
// as RGBA bytes, row by row from the top. Immutable once made; shared between the table and the commands
// that read it, from any thread.
//
// ImageDecoder: how the shell reads an encoded image (PNG, JPEG, WebP, GIF, …) into one. The shell has no
// codecs of its own; the program installs the decoders of its image library once, before the application
// starts (image_argument.h: install_image_decoder).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "shell/resource_table.h"

namespace qm::shell {

class ImageResource final : public Resource {
 public:
  ImageResource(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)
      : rgba(std::move(rgba)), width(width), height(height) {}

  const std::vector<std::uint8_t> rgba;
  const std::uint32_t width;
  const std::uint32_t height;
};

// The decoded image, or null when the bytes are no image the decoder reads. Any thread.
using ImageDecoder = std::function<std::shared_ptr<ImageResource>(std::span<const std::uint8_t> bytes)>;

}  // namespace qm::shell
