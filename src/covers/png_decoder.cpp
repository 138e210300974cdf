// The PNG decoder, over libpng's progressive row interface. libpng reports errors by longjmp, so the frame
// that calls setjmp holds no object with a destructor: the pixel buffer belongs to the caller and rows are
// read straight into it, one pass after another for interlaced images.
#include <csetjmp>
#include <cstring>

#include "covers/image_decoder.h"
#include "covers/libpng_errors.h"

namespace qm::covers {

namespace {

struct PngInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void read_png_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in->size - in->pos) png_error(png, "truncated PNG data");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

// Reads the image into `out`; false on any libpng error or when the image is over the decode limit.
// The bytes a pixel takes in the file's own layout, before any expansion.
unsigned source_bytes_per_pixel(int color_type, int bit_depth, bool has_trns) {
  unsigned channels = 3;  // RGB, and a palette expanded to it
  if (color_type == PNG_COLOR_TYPE_GRAY) channels = 1;
  if (color_type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  if (color_type == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
  if (has_trns && (color_type & PNG_COLOR_MASK_ALPHA) == 0) ++channels;
  return channels * (bit_depth == 16 ? 2 : 1);
}

bool read_png(png_structp png, png_infop info, PngInput& input, const DecodeLimits& limits, RgbaImage& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &input, &read_png_from_memory);
  // Our own limit on the decoded size replaces libpng's default caps on width and height.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (!limits.allows(width, height, source_bytes_per_pixel(color_type, bit_depth, has_trns))) return false;

  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_scale_16(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) return false;

  if (!allocate_pixels(out, width, height)) return false;
  const std::size_t stride = out.stride();
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out.pixels.data() + y * stride, nullptr);
  }
  return true;
}

}  // namespace

std::optional<ImageSize> read_png_size(std::span<const std::uint8_t> bytes) {
  // The signature, then the IHDR chunk, which must come first: length 13, type, width, height, bit
  // depth, colour type. Read by hand: the size is all that is wanted, and every PNG gives it there.
  if (bytes.size() < 8 + 8 + 13 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
  };
  if (be32(8) != 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  const std::uint32_t width = be32(16);
  const std::uint32_t height = be32(20);
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return std::nullopt;
  const unsigned depth = bytes[24];
  bool valid = false;
  switch (bytes[25]) {  // the colour type, and the depths it allows
    case PNG_COLOR_TYPE_GRAY: valid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case PNG_COLOR_TYPE_PALETTE: valid = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA: valid = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!valid) return std::nullopt;
  return ImageSize{width, height};
}

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
  // Owns libpng's two structures for the whole decode, whichever way it ends.
  struct Reader {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &libpng_error_exit, &libpng_silent);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    ~Reader() {
      if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
  } reader;
  if (reader.info == nullptr) return std::nullopt;
  PngInput input{bytes.data(), bytes.size(), 0};
  RgbaImage image;
  if (!read_png(reader.png, reader.info, input, limits, image)) return std::nullopt;
  return image;
}

}  // namespace qm::covers
