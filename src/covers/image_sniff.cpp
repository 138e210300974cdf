#include "covers/image_sniff.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/utf8.h"
#include "covers/cover_image.h"

namespace qm::covers {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) {
  if (bytes.size() < offset + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// The SVG text test over the window: leading White_Space skipped, a byte-order mark is not white space.
bool looks_like_svg(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), kSvgSniffWindow);
  const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_white_space(decode_utf8_at(text, next))) break;
    pos = next;
  }
  const std::string_view rest = std::string_view(text).substr(pos);
  if (rest.starts_with("<svg")) return true;
  return rest.starts_with("<?xml") && text.find("<svg") != std::string::npos;
}

}  // namespace

std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return kMimeJpeg;
  if (bytes.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin()))
    return kMimePng;
  if (starts_with(bytes, "GIF8")) return kMimeGif;
  if (starts_with(bytes, "BM")) return kMimeBmp;
  // Twelve bytes hold both markers but no chunk at all; the thirteenth is the first byte of one.
  if (bytes.size() >= 13 && starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return kMimeWebp;
  if (looks_like_svg(bytes)) return kMimeSvg;
  return std::nullopt;
}

}  // namespace qm::covers
