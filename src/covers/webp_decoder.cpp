// The WebP decoder, over libwebp: still images decode straight into our buffer; an animation is read
// through libwebpdemux's animation decoder, which composes the first frame onto the canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "covers/image_decoder.h"

namespace qm::covers {

namespace {

std::optional<RgbaImage> first_animation_frame(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  // Owns the animation decoder (and the canvas it hands out) for the whole decode.
  struct Decoder {
    WebPAnimDecoder* dec;
    ~Decoder() {
      if (dec != nullptr) WebPAnimDecoderDelete(dec);
    }
  } d{nullptr};
  // The canvas size comes from the container header: checked before the decoder allocates its canvas.
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) return std::nullopt;
  const std::uint32_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  WebPDemuxDelete(demux);
  if (!limits.allows(width, height, 4)) return std::nullopt;  // the canvas is RGBA
  d.dec = WebPAnimDecoderNew(&data, &options);
  if (d.dec == nullptr) return std::nullopt;
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(d.dec, &info) || info.canvas_width != width || info.canvas_height != height)
    return std::nullopt;
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(d.dec, &canvas, &timestamp) || canvas == nullptr) return std::nullopt;
  RgbaImage image;
  if (!allocate_pixels(image, width, height)) return std::nullopt;
  std::memcpy(image.pixels.data(), canvas, image.pixels.size());
  return image;
}

}  // namespace

std::optional<ImageSize> read_webp_size(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.has_animation) {
    // The decoder checks the canvas that the container header gives; so does this.
    const WebPData data{bytes.data(), bytes.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    if (demux == nullptr) return std::nullopt;
    const std::uint32_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    WebPDemuxDelete(demux);
    if (width == 0 || height == 0) return std::nullopt;
    return ImageSize{width, height};
  }
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

std::optional<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.has_animation) return first_animation_frame(bytes, limits);
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  if (!limits.allows(width, height, features.has_alpha ? 4 : 3)) return std::nullopt;
  RgbaImage image;
  if (!allocate_pixels(image, width, height)) return std::nullopt;
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                         static_cast<int>(image.stride())) == nullptr)
    return std::nullopt;
  return image;
}

}  // namespace qm::covers
