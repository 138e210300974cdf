// The box filter of the image previews: each output pixel is the plain average of the input pixels
// whose block it covers, every RGBA channel on its own. Shrinking only, so every output pixel covers at
// least one input pixel. A pure function of its input; safe from any thread.
#pragma once

#include <cstdint>

#include "covers/rgba_image.h"

namespace qm::covers {

// `src` shrunk to width × height (each at least 1 and at most the source's side). Output column x covers
// the input columns [floor(x · W / width), floor((x + 1) · W / width)) and likewise for rows; the average
// is rounded to the nearest value.
RgbaImage shrink_box(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

}  // namespace qm::covers
