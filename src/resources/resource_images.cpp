/*
 * Reads an image file into memory under a size cap, decodes it to RGBA within fixed limits, and
 * for a preview shrinks the result if needed and encodes it as PNG. The preview goes through the
 * same decoder, so both entry points refuse the same files.
 */
#include "resources/resource_images.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/files.h"
#include "covers/box_resampler.h"
#include "covers/image_decoder.h"
#include "covers/png_encoder.h"
#include "resources/resource_errors.h"

namespace qm::resources {

namespace {

constexpr covers::DecodeLimits kResourceImageLimits{kMaxImageSide, kMaxImageSide, kMaxImagePixels,
                                                    kMaxImageDecodedBytes};

}  // namespace

covers::RgbaImage decode_resource_image(UniqueFd file) {
  const UniqueFd owned = std::move(file);
  struct stat info {};
  if (::fstat(owned.get(), &info) != 0) throw map_errno(errno);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxImageFileBytes) throw resource_image_unusable();
  // One byte more than the limit tells a file that grew since its size was read.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  if (auto ec = pread_full(owned.get(), 0, bytes, got)) throw map_io_error(ec);
  // Trips only for a file that measured exactly 16,777,216 bytes and then grew, since the buffer
  // is one byte longer than the measured size.
  if (got > kMaxImageFileBytes) throw resource_image_unusable();
  bytes.resize(got);
  std::optional<covers::RgbaImage> image = covers::decode_image(bytes, kResourceImageLimits);
  if (!image || image->width == 0 || image->height == 0) throw resource_image_unusable();
  return *std::move(image);
}

std::vector<std::uint8_t> preview_resource_image(UniqueFd file) {
  covers::RgbaImage image = decode_resource_image(std::move(file));
  // Only shrinks: 4096 × 1024 becomes 2048 × 512, while a picture with both sides at 2048 or less
  // keeps its size.
  if (image.width > kImagePreviewBound || image.height > kImagePreviewBound) {
    const auto [width, height] = covers::fit_into_box(image.width, image.height, kImagePreviewBound, kImagePreviewBound);
    image = covers::shrink_box(image, width, height);
  }
  std::optional<std::vector<std::uint8_t>> png = covers::encode_png_rgba(image);
  if (!png) throw resource_image_unusable();
  return *std::move(png);
}

}  // namespace qm::resources
