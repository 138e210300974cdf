// Resource images: the guarded decoder behind the two image commands, which refuses files and pictures
// beyond fixed limits, each checked before the work it bounds (the file size from its metadata before
// anything is read, the sides, the pixel count and the decoded size from the header before the pixels
// are decoded), and the preview rendition: scaled to fit 2048 × 2048 by a box filter, as a PNG. Also the
// reply record of the clipboard copy. Pure functions of the file they are given; CPU-bound, any thread,
// no lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "covers/rgba_image.h"
#include "json/record.h"

namespace qm::resources {

inline constexpr std::string_view kResourceImagesTarget = "quire_mark_desktop_lib::resource_images";

// The limits, all inclusive maxima.
inline constexpr std::uint64_t kMaxImageFileBytes = 16'777'216;
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 16'777'216;
// Of the pixels in the format's own layout (8 bytes a pixel for 16-bit RGBA, 3 for 8-bit RGB, …).
inline constexpr std::uint64_t kMaxImageDecodedBytes = 67'108'864;
inline constexpr std::uint32_t kImagePreviewBound = 2048;

struct ImageCopyResult {
  bool copied = true;
  std::uint32_t width = 0;  // of the decoded image, never scaled
  std::uint32_t height = 0;

  friend bool operator==(const ImageCopyResult&, const ImageCopyResult&) = default;
};

constexpr auto describe_record(json::RecordTag<ImageCopyResult>) {
  using namespace qm::json;
  return record<ImageCopyResult>("ImageCopyResult", Unknown::ignore, member("copied", &ImageCopyResult::copied),
                                 member("width", &ImageCopyResult::width),
                                 member("height", &ImageCopyResult::height));
}

// A PNG, JPEG, GIF, WebP or BMP file (told by its content) as 8-bit RGBA. Anything else, a file over
// 16 MiB, a side over 8192, more than 16777216 pixels, more than 64 MiB decoded, or malformed data is
// resource_image_unusable(); unreadable metadata or bytes are the mapped file error. The file is closed
// before the call returns.
covers::RgbaImage decode_resource_image(UniqueFd file);

// The image decoded as above, shrunk to fit 2048 × 2048 with its aspect ratio kept when a side is
// longer, as the bytes of an RGBA PNG file. An encoder failure is resource_image_unusable().
std::vector<std::uint8_t> preview_resource_image(UniqueFd file);

}  // namespace qm::resources
