// The JPEG decoder, over the libjpeg interface of libjpeg-turbo. libjpeg reports fatal errors through
// error_exit, which longjmps back to the reading frame; that frame holds no object with a destructor (the
// pixel buffer and the decompressor belong to the caller), and warnings are silenced.
#include <algorithm>

#include "covers/image_decoder.h"
#include "covers/libjpeg_errors.h"

namespace qm::covers {

namespace {

// CMYK as libjpeg hands it over, to RGBA in place. Adobe's writers store the channels inverted (the
// usual case, flagged by their marker); others store plain ink amounts.
void cmyk_to_rgba(RgbaImage& image, bool inverted) {
  std::uint8_t* p = image.pixels.data();
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    p[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    p[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    p[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    p[3] = 255;
  }
}

bool read_jpeg(jpeg_decompress_struct& cinfo, LibjpegErrors& errors, std::span<const std::uint8_t> bytes,
               const DecodeLimits& limits, RgbaImage& out) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // The file's own layout: one byte a component (grey 1, colour 3, CMYK 4).
  const auto components = static_cast<unsigned>(std::max(cinfo.num_components, 1));
  if (!limits.allows(cinfo.image_width, cinfo.image_height, components)) return false;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 4) return false;
  if (!allocate_pixels(out, cinfo.output_width, cinfo.output_height)) return false;
  const std::size_t stride = out.stride();
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + cinfo.output_scanline * stride;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
  }
  if (cmyk) cmyk_to_rgba(out, cinfo.saw_Adobe_marker != 0);
  return true;
}

// Reads the markers up to the first scan; libjpeg refuses sides over its own maximum there.
bool read_jpeg_header(jpeg_decompress_struct& cinfo, LibjpegErrors& errors, std::span<const std::uint8_t> bytes,
                      ImageSize& size) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  size = ImageSize{cinfo.image_width, cinfo.image_height};
  return size.width > 0 && size.height > 0;
}

}  // namespace

std::optional<ImageSize> read_jpeg_size(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  struct Decompressor {
    jpeg_decompress_struct cinfo{};
    LibjpegErrors errors{};
    bool created = false;
    ~Decompressor() {
      if (created) jpeg_destroy_decompress(&cinfo);
    }
  } d;
  d.cinfo.err = use_libjpeg_errors(d.errors);
  if (setjmp(d.errors.jump)) return std::nullopt;  // creation itself failed
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  ImageSize size;
  if (!read_jpeg_header(d.cinfo, d.errors, bytes, size)) return std::nullopt;
  return size;
}

std::optional<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  // Owns the decompressor for the whole decode, whichever way it ends.
  struct Decompressor {
    jpeg_decompress_struct cinfo{};
    LibjpegErrors errors{};
    bool created = false;
    ~Decompressor() {
      if (created) jpeg_destroy_decompress(&cinfo);
    }
  } d;
  d.cinfo.err = use_libjpeg_errors(d.errors);
  if (setjmp(d.errors.jump)) return std::nullopt;  // creation itself failed
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  RgbaImage image;
  if (!read_jpeg(d.cinfo, d.errors, bytes, limits, image)) return std::nullopt;
  return image;
}

}  // namespace qm::covers
