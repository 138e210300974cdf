// The PNG encoder of the image previews, over libpng: an 8-bit RGBA image in, a PNG file of colour type
// RGBA out, in memory. Fast settings (zlib level 1, the Sub row filter): a preview is made while the page
// waits and thrown away afterwards, so speed counts for more than size. A pure function; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "covers/rgba_image.h"

namespace qm::covers {

// Nothing on an encoder failure (a failed allocation included) or an empty image.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(const RgbaImage& image);

}  // namespace qm::covers
