// RgbaImage, decoded pixels as 8-bit RGBA rows without padding, the memory limit every decoder checks
// against the dimensions in the image's header before it allocates a pixel buffer, the stricter limits a
// caller may add to it (DecodeLimits), and the size an image takes when it is scaled to fit a box. Plain
// values and pure functions; safe to share between threads once built.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace qm::covers {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, row after row, R G B A

  std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
};

// The most memory one decoded image may take: 512 MiB.
inline constexpr std::uint64_t kMaxDecodedImageBytes = 536'870'912;

// Whether width × height × 4 bytes stay within kMaxDecodedImageBytes. Decoders answer nothing for larger
// images without allocating anything for their pixels.
constexpr bool within_decode_limit(std::uint64_t width, std::uint64_t height) {
  // Dimensions come from 32-bit header fields, so the product cannot overflow 64 bits (times 4 could).
  return width * height <= kMaxDecodedImageBytes / 4;
}

// Limits a caller sets on top of the memory limit, checked by every decoder against the image's header
// before anything is allocated for its pixels: each side, the pixel count, and the size of the pixels at
// the format's own layout (for example 8 bytes a pixel for 16-bit RGBA, 3 for 8-bit RGB, 1 for grey).
// The defaults add nothing.
struct DecodeLimits {
  std::uint32_t max_width = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t max_height = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t max_pixels = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_source_bytes = std::numeric_limits<std::uint64_t>::max();

  // Whether an image of this header may be decoded: these limits and the memory limit.
  constexpr bool allows(std::uint64_t width, std::uint64_t height, unsigned source_bytes_per_pixel) const {
    if (width > max_width || height > max_height) return false;
    const std::uint64_t pixels = width * height;  // 32-bit sides: no overflow
    if (pixels > max_pixels) return false;
    if (source_bytes_per_pixel > 0 && pixels > max_source_bytes / source_bytes_per_pixel) return false;
    return within_decode_limit(width, height);
  }
};

// The size of an image scaled to fit box_width × box_height with its aspect ratio kept: ratio =
// min(box_width / width, box_height / height) in double precision, each side max(1, side × ratio rounded
// half away from zero). Meant for images that do not fit; both sides of the image at least 1.
inline std::pair<std::uint32_t, std::uint32_t> fit_into_box(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t box_width, std::uint32_t box_height) {
  const double ratio = std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  const auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
  };
  return {side(width), side(height)};
}

// An image of the given size with every byte zero (transparent black), or nothing beyond the limit.
inline bool allocate_pixels(RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (!within_decode_limit(width, height)) return false;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return true;
}

}  // namespace qm::covers
