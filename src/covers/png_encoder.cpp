// libpng reports errors by longjmp, so the frame that calls setjmp holds no object with a destructor: the
// output vector belongs to the caller and grows from inside the write callback, which turns a failed
// allocation into a libpng error raised outside the handler.
#include "covers/png_encoder.h"

#include <csetjmp>
#include <new>

#include "covers/libpng_errors.h"

namespace qm::covers {

namespace {

void write_to_vector(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  bool appended = true;
  try {
    out->insert(out->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    appended = false;
  }
  if (!appended) png_error(png, "out of memory");
}
void flush_nothing(png_structp) {}

bool write_png(png_structp png, png_infop info, const RgbaImage& image, std::vector<std::uint8_t>& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, &write_to_vector, &flush_nothing);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = image.stride();
  for (std::uint32_t y = 0; y < image.height; ++y) png_write_row(png, image.pixels.data() + y * stride);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png_rgba(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != image.stride() * image.height)
    return std::nullopt;
  // Owns libpng's two structures for the whole encode, whichever way it ends.
  struct Writer {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &libpng_error_exit, &libpng_silent);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    ~Writer() {
      if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
  } writer;
  if (writer.info == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(image.pixels.size() / 4 + 1024);
  if (!write_png(writer.png, writer.info, image, out)) return std::nullopt;
  return out;
}

}  // namespace qm::covers
