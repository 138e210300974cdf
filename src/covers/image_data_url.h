// Data URLs of images: the older form in which a book's cover travelled, "data:" + header + "," + payload,
// with a Base64 payload. Decoding gives the image bytes and a type, the sniffed one where the bytes tell
// it. A pure function; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "covers/cover_image.h"

namespace qm::covers {

// The text must begin with "data:" (lower case); the header before the first comma must end with
// ";base64" (lower case; parameters before it are allowed); the payload, trimmed of White_Space at both
// ends, must be canonical standard Base64 and decode to at least one byte. The type is the sniffed type of
// the bytes, else the header without ";base64", verbatim (possibly empty). Anything else: nothing.
std::optional<CoverImage> decode_image_data_url(std::string_view url);

}  // namespace qm::covers
