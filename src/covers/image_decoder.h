// The image decoder of the covers code: the raster formats a cover may come in (PNG, JPEG, WebP, GIF and
// BMP), each read from an encoded file in memory into 8-bit RGBA by its library's standard conversion
// (BMP by a reader of our own). The format is chosen from the content, never from a declared type.
//
// Every decoder reads the image's dimensions first and answers nothing, without allocating the pixel
// buffer, when width × height × 4 exceeds the 512 MiB limit of rgba_image.h or the header breaks the
// caller's DecodeLimits; any malformed or truncated input, and an unsupported variant of a format, also
// answers nothing. Decoders keep no state and may
// run on any thread; a decode is CPU-bound and runs on its caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "covers/rgba_image.h"

namespace qm::covers {

// Sniffs the bytes (image_sniff.h) and runs the decoder of that format; SVG and unknown bytes answer
// nothing.
std::optional<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// The width and height an image's header gives.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size of the image as its header gives it, read without decoding any pixel and without allocating
// for them: what `decode_image` would check its limits against, in a fraction of its time. Sniffed like
// `decode_image`; nothing for SVG, unknown bytes, a header that cannot be read and a zero side. The
// pixel data itself is not checked, so an image whose size reads may still fail to decode.
std::optional<ImageSize> read_image_size(std::span<const std::uint8_t> bytes);

// The header readers of the formats, as `read_image_size` uses them. A WebP animation answers its canvas.
std::optional<ImageSize> read_png_size(std::span<const std::uint8_t> bytes);
std::optional<ImageSize> read_jpeg_size(std::span<const std::uint8_t> bytes);
std::optional<ImageSize> read_webp_size(std::span<const std::uint8_t> bytes);
std::optional<ImageSize> read_gif_size(std::span<const std::uint8_t> bytes);
std::optional<ImageSize> read_bmp_size(std::span<const std::uint8_t> bytes);

// One decoder per format. Each expects its own format and answers nothing for anything else.
// PNG: palette, grey, 16-bit and tRNS transparency expanded to RGBA; interlaced images supported; the
// gamma chunk is not applied. Its own layout: the colour type's channels (a palette counts as RGB), one
// more for tRNS, at 1 or 2 bytes a sample.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
// JPEG: grey, YCbCr and RGB through the library's colour conversion; CMYK and YCCK converted here.
std::optional<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
// WebP: still images, lossy or lossless; of an animation the first frame on its canvas.
std::optional<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
// GIF: the first frame drawn onto the logical screen, which stays transparent outside the frame and at
// the frame's transparent colour index. A screen with a zero side is no image.
std::optional<RgbaImage> decode_gif(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
// BMP: Windows bitmaps with an info header of 40 bytes or more (and OS/2 1.x core headers), 1, 4, 8, 16,
// 24 and 32 bits per pixel, uncompressed, RLE8, RLE4 or with bit-field masks, bottom-up or top-down.
std::optional<RgbaImage> decode_bmp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

}  // namespace qm::covers
