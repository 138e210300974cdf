#include "covers/image_decoder.h"

#include "covers/cover_image.h"
#include "covers/image_sniff.h"

namespace qm::covers {

std::optional<RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
  const std::optional<std::string_view> mime = sniff_image_mime(bytes);
  if (!mime) return std::nullopt;
  if (*mime == kMimePng) return decode_png(bytes);
  if (*mime == kMimeJpeg) return decode_jpeg(bytes);
  if (*mime == kMimeWebp) return decode_webp(bytes);
  if (*mime == kMimeGif) return decode_gif(bytes);
  if (*mime == kMimeBmp) return decode_bmp(bytes);
  return std::nullopt;  // SVG is recognised but never decoded
}

}  // namespace qm::covers
