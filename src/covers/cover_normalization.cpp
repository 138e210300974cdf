#include "covers/cover_normalization.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "covers/image_decoder.h"
#include "covers/image_sniff.h"
#include "covers/jpeg_encoder.h"
#include "covers/lanczos_resampler.h"

namespace qm::covers {

namespace {

bool is_raster_passable(std::string_view mime) { return mime == kMimePng || mime == kMimeJpeg || mime == kMimeWebp; }

CoverImage copy_of(std::span<const std::uint8_t> bytes, std::string_view mime) {
  return CoverImage{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::string(mime)};
}

// One pass over the RGBA pixels into an RGB buffer allocated once: each channel becomes
// (c × a + 255 × (255 − a)) / 255, rounded down, so opaque pixels keep their colour and transparent ones
// turn white.
std::vector<std::uint8_t> flatten_onto_white(const RgbaImage& image) {
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> rgb(n * 3, 0);
  const std::uint8_t* in = image.pixels.data();
  std::uint8_t* out = rgb.data();
  for (std::size_t i = 0; i < n; ++i, in += 4, out += 3) {
    const unsigned a = in[3];
    const unsigned white = 255 * (255 - a);
    out[0] = static_cast<std::uint8_t>((in[0] * a + white) / 255);
    out[1] = static_cast<std::uint8_t>((in[1] * a + white) / 255);
    out[2] = static_cast<std::uint8_t>((in[2] * a + white) / 255);
  }
  return rgb;
}

std::optional<CoverImage> normalize_raster(std::span<const std::uint8_t> bytes,
                                           std::optional<std::string_view> sniffed) {
  // A strip is refused from its header, before its pixels cost anything.
  const std::optional<ImageSize> size = read_image_size(bytes);
  if (size && !has_cover_proportions(size->width, size->height)) return std::nullopt;
  std::optional<RgbaImage> image = decode_image(bytes);
  if (!image || image->width == 0 || image->height == 0) return std::nullopt;
  if (!has_cover_proportions(image->width, image->height)) return std::nullopt;
  const bool fits = image->width <= kCoverBoxWidth && image->height <= kCoverBoxHeight;
  if (fits && sniffed && is_raster_passable(*sniffed) && bytes.size() <= kMaxPassThroughBytes)
    return copy_of(bytes, *sniffed);
  if (!fits) {
    const auto [width, height] = cover_box_size(image->width, image->height);
    image = resize_lanczos3(*std::move(image), width, height);
  }
  const std::vector<std::uint8_t> rgb = flatten_onto_white(*image);
  std::optional<std::vector<std::uint8_t>> jpeg =
      encode_jpeg(rgb, image->width, image->height, kJpegQuality, kJpegInitialCapacity);
  if (!jpeg) return std::nullopt;
  return CoverImage{*std::move(jpeg), std::string(kMimeJpeg)};
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> cover_box_size(std::uint32_t width, std::uint32_t height) {
  return fit_into_box(width, height, kCoverBoxWidth, kCoverBoxHeight);
}

std::optional<CoverImage> normalize_cover_image(const CoverImage& input) {
  const std::optional<std::string_view> sniffed = sniff_image_mime(input.bytes);
  // A declared SVG is believed only while the bytes do not tell a raster type.
  const bool svg = sniffed == kMimeSvg || (!sniffed && input.mime == kMimeSvg);
  if (svg) {
    if (input.bytes.size() > kMaxSvgBytes) return std::nullopt;
    return copy_of(input.bytes, kMimeSvg);
  }
  try {
    return normalize_raster(input.bytes, sniffed);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // an image too large for the memory at hand is no usable cover
  }
}

bool has_cover_proportions(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t small = std::min(width, height);
  const std::uint64_t large = std::max(width, height);
  return large <= small * kMaxCoverAspect;
}

bool is_usable_cover_image(std::span<const std::uint8_t> bytes) {
  if (sniff_image_mime(bytes) == kMimeSvg) return bytes.size() <= kMaxSvgBytes;
  const std::optional<ImageSize> size = read_image_size(bytes);
  return size && within_decode_limit(size->width, size->height) && has_cover_proportions(size->width, size->height) &&
         std::min(size->width, size->height) >= kMinCandidateSide;
}

}  // namespace qm::covers
