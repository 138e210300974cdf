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
// does not change is copied as it is. An axis that shrinks more than kMaxLanczosShrink times is first
// box-averaged by a whole factor to between 4 and 8 times its output (box_resampler.h), so that the
// filter's taps and rows stay a few times the output whatever the input: a kernel widened by the full
// factor would cost a row of floats and (6 × factor) taps per output pixel. Takes the source by value
// so that a caller who moves it in has its memory back before the second pass.
inline constexpr std::uint32_t kMaxLanczosShrink = 8;
RgbaImage resize_lanczos3(RgbaImage src, std::uint32_t width, std::uint32_t height);

// The size an axis of `in` pixels is box-averaged to before it is filtered down to `out`: `in` itself
// when it shrinks at most kMaxLanczosShrink times, otherwise in / floor(in / (4 × out)), rounded down.
std::uint32_t lanczos_prefilter_size(std::uint32_t in, std::uint32_t out);

}  // namespace qm::covers
