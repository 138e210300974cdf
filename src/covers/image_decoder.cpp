/*
 * Two parallel dispatchers sniff the bytes and hand them to the decoder or the header reader of
 * that one format, with no second try under another format if it fails.
 */
#include "covers/image_decoder.h"

#include "covers/cover_image.h"
#include "covers/image_sniff.h"

namespace qm::covers {

std::optional<RgbaImage> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  const std::optional<std::string_view> mime = sniff_image_mime(bytes);
  if (!mime) return std::nullopt;
  if (*mime == kMimePng) return decode_png(bytes, limits);
  if (*mime == kMimeJpeg) return decode_jpeg(bytes, limits);
  if (*mime == kMimeWebp) return decode_webp(bytes, limits);
  if (*mime == kMimeGif) return decode_gif(bytes, limits);
  if (*mime == kMimeBmp) return decode_bmp(bytes, limits);
  return std::nullopt;  // SVG is recognised but never decoded
}

std::optional<ImageSize> read_image_size(std::span<const std::uint8_t> bytes) {
  const std::optional<std::string_view> mime = sniff_image_mime(bytes);
  if (!mime) return std::nullopt;
  if (*mime == kMimePng) return read_png_size(bytes);
  if (*mime == kMimeJpeg) return read_jpeg_size(bytes);
  if (*mime == kMimeWebp) return read_webp_size(bytes);
  if (*mime == kMimeGif) return read_gif_size(bytes);
  if (*mime == kMimeBmp) return read_bmp_size(bytes);
  // An SVG ends up here as well, so an empty answer does not prove the file bad; a caller that
  // accepts SVG has to test for it before asking for a size.
  return std::nullopt;
}

}  // namespace qm::covers
