// Images made for the tests with the same libraries the decoders use (libpng, libjpeg-turbo, libwebp,
// giflib) and BMP files written byte by byte, so that no binary fixture is kept in the tree. Each encoder
// takes plain RGBA pixels (or palette indices) and answers the encoded file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "covers/rgba_image.h"
#include "support/test_support.h"

namespace qm::covers::testing {

using Bytes = std::vector<std::uint8_t>;

struct Rgba {
  std::uint8_t r, g, b, a;
};

// An image of one colour.
RgbaImage solid_image(std::uint32_t width, std::uint32_t height, Rgba colour);
// An image of pseudo-random opaque pixels (seeded, so always the same): large files for a given size.
RgbaImage noise_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);
// The pixel at (x, y).
Rgba pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y);

// PNG in the colour type the options ask for, converted from the RGBA pixels. `pad_to` adds a private
// ancillary chunk before IEND so that the file is exactly that long (it must leave room for the chunk).
enum class PngKind { rgba, rgb, grey, grey_alpha };
struct PngOptions {
  PngKind kind = PngKind::rgba;
  int bit_depth = 8;  // 8 or 16; 1 for grey only
  bool interlaced = false;
  std::optional<std::size_t> pad_to;

  PngOptions& as(PngKind k, int depth = 8) { return kind = k, bit_depth = depth, *this; }
  PngOptions& interlace() { return interlaced = true, *this; }
  PngOptions& padded_to(std::size_t size) { return pad_to = size, *this; }
};
Bytes encode_png(const RgbaImage& image, const PngOptions& options = {});
// A palette PNG: one index a pixel, the palette's alpha written as a tRNS chunk.
Bytes encode_palette_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& indices,
                         const std::vector<Rgba>& palette);

// JPEG of the RGB channels (alpha dropped), or of grey (the red channel).
Bytes encode_test_jpeg(const RgbaImage& image, int quality = 90, bool grey = false);
// A CMYK JPEG with the Adobe marker, from samples written in Adobe's inverted convention.
Bytes encode_cmyk_jpeg(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& inverted_cmyk);

// WebP, lossless (exact pixels) or lossy; an animation of the given frames (each the canvas size).
Bytes encode_webp(const RgbaImage& image, bool lossless = true);
Bytes encode_animated_webp(const std::vector<RgbaImage>& frames);

// GIF frames over a logical screen: palette indices for the frame's rectangle.
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint8_t> indices;
  int transparent = -1;
  bool interlaced = false;
};
Bytes encode_gif(int screen_width, int screen_height, const std::vector<Rgba>& palette,
                 const std::vector<GifFrame>& frames);

// BMP files. 24-bit rows (bottom-up, or top-down with a negative height); 32-bit with alpha in a
// 108-byte header with bit-field masks; 8, 4 or 1 bits per pixel through a palette.
Bytes encode_bmp24(const RgbaImage& image, bool top_down = false);
Bytes encode_bmp32_alpha(const RgbaImage& image);
Bytes encode_bmp_indexed(std::uint32_t width, std::uint32_t height, int bits, const std::vector<std::uint8_t>& indices,
                         const std::vector<Rgba>& palette);
// An 8-bit RLE bitmap with the given encoded pixel data (palette as given).
Bytes encode_bmp_rle8(std::uint32_t width, std::uint32_t height, const Bytes& rle, const std::vector<Rgba>& palette);

// A PNG whose header claims width × height, with a valid 1-bit grey image of zeros behind it.
Bytes encode_huge_grey1_png(std::uint32_t width, std::uint32_t height);

using testing_support::bytes_of;

}  // namespace qm::covers::testing
