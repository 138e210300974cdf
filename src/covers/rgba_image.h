// RgbaImage, decoded pixels as 8-bit RGBA rows without padding, and the memory limit every decoder checks
// against the dimensions in the image's header before it allocates a pixel buffer. Plain values; safe to
// share between threads once built.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Dimensions come from 32-bit header fields, so the product cannot overflow 64 bits.
  return width * height * 4 <= kMaxDecodedImageBytes;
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
