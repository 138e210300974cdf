// Image type sniffing: the MIME type of an image told from its leading bytes alone. The metadata readers
// label the covers they pick with it, normalisation decides from it what may pass unchanged and which
// decoder reads the pixels, and the cover scheme uses it for a stored cover without a recorded type.
// A pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm::covers {

// The first rule that matches answers: FF D8 FF "image/jpeg"; the eight PNG signature bytes
// "image/png"; "GIF8" "image/gif"; "BM" "image/bmp"; at least 13 bytes with "RIFF" at 0 and "WEBP" at 8
// "image/webp"; then the SVG text test over the first 512 bytes (decoded as UTF-8 with replacement,
// leading White_Space stripped, a byte-order mark kept): "<svg" at the start, or "<?xml" at the start
// with "<svg" anywhere in the window, answers "image/svg+xml". Case-sensitive; otherwise nothing. The
// answer is one of the static texts of cover_image.h.
std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes);

}  // namespace qm::covers
