// CoverImage, an encoded cover image in memory with its MIME type, and the constants that fix the stored
// form of a book cover: the box it is scaled into, the sizes that pass unchanged, the SVG limit, the
// smallest acceptable candidate and the JPEG settings. Every part of the covers code reads its limits
// from here. Plain values and constants; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::covers {

struct CoverImage {
  std::vector<std::uint8_t> bytes;  // the encoded image file
  std::string mime;                 // as declared by the supplier on input, as decided by normalisation on output

  friend bool operator==(const CoverImage&, const CoverImage&) = default;
};

// The image types sniffing can tell apart.
inline constexpr std::string_view kMimeJpeg = "image/jpeg";
inline constexpr std::string_view kMimePng = "image/png";
inline constexpr std::string_view kMimeGif = "image/gif";
inline constexpr std::string_view kMimeBmp = "image/bmp";
inline constexpr std::string_view kMimeWebp = "image/webp";
inline constexpr std::string_view kMimeSvg = "image/svg+xml";

// The SVG test looks at this many leading bytes.
inline constexpr std::size_t kSvgSniffWindow = 512;
// The largest SVG a cover may be (normalisation and the candidate test); one byte more is refused.
inline constexpr std::size_t kMaxSvgBytes = 1'048'576;
// The largest PNG, JPEG or WebP file that is stored as it came when it already fits the box.
inline constexpr std::size_t kMaxPassThroughBytes = 524'288;
// The box every stored raster cover fits into.
inline constexpr std::uint32_t kCoverBoxWidth = 600;
inline constexpr std::uint32_t kCoverBoxHeight = 900;
// A cover candidate's smaller side must be at least this long.
inline constexpr std::uint32_t kMinCandidateSide = 120;
// No cover has one side more than this many times the other: a strip of 134,217,728 × 1 pixels fits the
// decode limit yet shows nothing in a cover box, and only costs the work of scaling it.
inline constexpr std::uint32_t kMaxCoverAspect = 64;
// Re-encoded covers are JPEG at this quality, written into a buffer that starts this large.
inline constexpr int kJpegQuality = 85;
inline constexpr std::size_t kJpegInitialCapacity = 65'536;
// The blob key of a book's cover is this prefix followed by the book id.
inline constexpr std::string_view kCoverKeyPrefix = "cover:";

}  // namespace qm::covers
