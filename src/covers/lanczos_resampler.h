// The Lanczos3 resampler of the covers code: a separable windowed-sinc filter (support 3, widened by the
// scale factor when shrinking) applied to each RGBA channel on its own, one axis after the other, with
// an 8-bit image between the two passes. It only has to match the filter, not any other resizer's bytes.
// A pure function of its input; safe from any thread.
#pragma once

#include <cstdint>

#include "covers/rgba_image.h"

namespace qm::covers {

// The Lanczos3 kernel: sinc(x) · sinc(x / 3) inside (-3, 3), 0 outside.
double lanczos3(double x);

// `src` resampled to width × height (both at least 1). Each output pixel is the normalised, kernel-
// weighted sum of the input pixels around its centre, rounded and clamped to 0..255; an axis whose size
// does not change is copied as it is. Takes the source by value so that a caller who moves it in has its
// memory back before the second pass.
RgbaImage resize_lanczos3(RgbaImage src, std::uint32_t width, std::uint32_t height);

}  // namespace qm::covers
